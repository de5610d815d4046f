/*
 * Wraps the LZFSE encoder or decoder, exactly one of which exists per filter, behind a push
 * interface that delivers output through a handler in blocks of the chosen capacity. Each write
 * feeds the codec and then drains it; an empty slice ends the stream, after which further writes
 * throw. Errors from the codec or the handler pass straight to the caller.
 */
#include "Platform/Compression/Lzfse.h"

namespace platform::compression {

OutputFilter::OutputFilter(FilterOperation operation, Algorithm algorithm, Handler handler, qsizetype bufferCapacity,
                           qint64 maxOutputSize)
    : m_handler(std::move(handler))
    , m_capacity(bufferCapacity)
{
    if (algorithm != Algorithm::Lzfse || bufferCapacity <= 0 || !m_handler)
        throw filterError(FilterError::InvalidState, QStringLiteral("cannot create the filter"));
    if (operation == FilterOperation::Compress)
        m_encoder = std::make_unique<LzfseEncoder>();
    else {
        m_decoder = std::make_unique<LzfseDecoder>();
        m_decoder->setOutputLimit(maxOutputSize);
    }
}

OutputFilter::~OutputFilter() = default;

void OutputFilter::write(QByteArrayView slice)
{
    if (m_finalized)
        throw filterError(FilterError::InvalidState, QStringLiteral("write after the end of the stream"));
    if (slice.isEmpty()) {
        finalize();
        return;
    }
    if (m_encoder)
        m_encoder->write(slice);
    else
        m_decoder->write(slice);
    drain(false);
}

void OutputFilter::finalize()
{
    if (m_finalized)
        return;
    // Set before finish() so that a stream whose end fails still counts as ended: a second
    // finalize() returns and a later write() throws InvalidState.
    m_finalized = true;
    if (m_encoder)
        m_encoder->finish();
    else
        m_decoder->finish();
    drain(true);
}

bool OutputFilter::isFinalized() const
{
    return m_finalized;
}

// Hands out full blocks; at the end also the last partial one.
void OutputFilter::drain(bool all)
{
    for (;;) {
        const qsizetype pending = m_encoder ? m_encoder->pendingOutputSize() : m_decoder->pendingOutputSize();
        // With capacity 65536 and 70000 bytes pending, one block leaves and 4464 bytes wait for
        // more input or the final drain.
        if (pending == 0 || (!all && pending < m_capacity))
            return;
        const QByteArray block = m_encoder ? m_encoder->takeOutput(m_capacity) : m_decoder->takeOutput(m_capacity);
        m_handler(block);
    }
}

} // namespace platform::compression
