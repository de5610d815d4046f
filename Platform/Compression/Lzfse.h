#pragma once

#include "Platform/Core/Error.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

// LZFSE streams: a sequence of blocks ("bvx-" raw, "bvxn" LZVN, "bvx1"/"bvx2"
// LZFSE) closed by an end-of-stream marker ("bvx$"), with no other framing.
namespace platform::compression {

// Errors thrown by this layer use this domain and these codes.
inline const QString FilterErrorDomain = QStringLiteral("Compression.FilterError");
namespace FilterError {
enum : qint64 {
    InvalidState = 0, // a filter used after its stream ended, or set up wrongly
    InvalidData = 1,  // a stream that is truncated, corrupt or over the output limit
};
} // namespace FilterError

enum class FilterOperation { Compress, Decompress };
enum class Algorithm { Lzfse };

// Compresses all of `input` into one complete LZFSE stream.
QByteArray lzfseCompress(QByteArrayView input);

// Decompresses one complete LZFSE stream. Throws platform::Error
// (FilterErrorDomain, InvalidData) when the stream is truncated or corrupt, or
// when the output would exceed `maxOutputSize` (negative: no limit); a stream
// whose block headers declare more than the limit fails before decoding, and
// no more than the limit is ever allocated. Bytes after the end-of-stream
// marker are ignored.
QByteArray lzfseDecompress(QByteArrayView input, qint64 maxOutputSize = -1);

// The decoded size the block headers of `stream` declare, summed up to the
// end marker or the first incomplete or unknown block; reads no payload.
qint64 lzfseDeclaredSize(QByteArrayView stream);

// Incremental encoder: feed input with write(), end it with finish(), and
// collect the stream with takeOutput() at any time. Memory stays bounded by
// the internal chunk size plus the match window, whatever the input size.
class LzfseEncoder {
public:
    LzfseEncoder();
    ~LzfseEncoder();
    LzfseEncoder(const LzfseEncoder&) = delete;
    LzfseEncoder& operator=(const LzfseEncoder&) = delete;

    void write(QByteArrayView input); // throws InvalidState after finish()
    void finish();                    // writes the rest and the end marker
    bool isFinished() const;
    qsizetype pendingOutputSize() const;
    // Removes and returns up to `maxBytes` of the stream written so far
    // (negative: all of it).
    QByteArray takeOutput(qsizetype maxBytes = -1);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// Incremental decoder: feed any slices of a stream with write(); decoded bytes
// become available through takeOutput() as soon as each block is complete
// (raw blocks as their bytes arrive). finish() checks that the stream ended.
class LzfseDecoder {
public:
    LzfseDecoder();
    ~LzfseDecoder();
    LzfseDecoder(const LzfseDecoder&) = delete;
    LzfseDecoder& operator=(const LzfseDecoder&) = delete;

    // Total decoded size allowed (negative: no limit). A block that would go
    // past it fails as soon as its header arrives.
    void setOutputLimit(qint64 maxOutputSize);
    void write(QByteArrayView input); // throws InvalidData on a bad stream
    void finish();                    // throws InvalidData when truncated
    bool isStreamEnded() const;       // end-of-stream marker seen
    qsizetype pendingOutputSize() const;
    QByteArray takeOutput(qsizetype maxBytes = -1);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// A push filter: input goes in through write() in slices of any size; the
// output is handed to `handler` in blocks of at most `bufferCapacity` bytes.
// Writing an empty slice ends the stream and flushes the rest (the same as
// finalize()); any write after that throws InvalidState. A decompressing
// filter with a `maxOutputSize` (negative: none) throws InvalidData once the
// stream would decode to more, having handed out at most that many bytes.
class OutputFilter {
public:
    using Handler = std::function<void(const QByteArray& block)>;

    // Throws InvalidState when `bufferCapacity` is not positive or the handler
    // is empty.
    OutputFilter(FilterOperation operation, Algorithm algorithm, Handler handler,
                 qsizetype bufferCapacity = 65536, qint64 maxOutputSize = -1);
    ~OutputFilter();
    OutputFilter(const OutputFilter&) = delete;
    OutputFilter& operator=(const OutputFilter&) = delete;

    void write(QByteArrayView slice);
    void finalize();
    bool isFinalized() const;

private:
    void drain(bool all);

    Handler m_handler;
    qsizetype m_capacity;
    bool m_finalized = false;
    std::unique_ptr<LzfseEncoder> m_encoder;
    std::unique_ptr<LzfseDecoder> m_decoder;
};

// The error thrown for `code` with a short technical note for logs.
Error filterError(qint64 code, const QString& detail = {});

} // namespace platform::compression
