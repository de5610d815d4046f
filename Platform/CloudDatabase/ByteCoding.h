/*
 * Packs integers, strings and blobs into one flat byte string and unpacks them again. The bytes
 * hold no tags or types, so a reader has to make the same calls in the same order as the writer
 * did. Each fixed-size read goes through take(), which moves the position first; the value is then
 * picked up just behind it.
 */
#pragma once

// Length-prefixed little-endian byte coding with bounded reads, for the
// cloud database's own stored forms (system fields, tokens, field maps).

#include <QByteArray>
#include <QString>
#include <QtEndian>

#include <cstring>

namespace platform::cloud::bytecoding {

class Writer {
public:
    void raw(const QByteArray& b) { m_out.append(b); }
    void u8(quint8 v) { m_out.append(char(v)); }
    void u32(quint32 v)
    {
        char b[4];
        qToLittleEndian(v, b);
        m_out.append(b, 4);
    }
    void i64(qint64 v)
    {
        char b[8];
        qToLittleEndian(v, b);
        m_out.append(b, 8);
    }
    void bytes(const QByteArray& b)
    {
        // The length goes first in four bytes, so a 3-byte blob takes 7 bytes.
        u32(quint32(b.size()));
        m_out.append(b);
    }
    void str(const QString& s) { bytes(s.toUtf8()); }
    const QByteArray& data() const { return m_out; }

private:
    QByteArray m_out;
};

// Reads stop at the first overrun; ok() then answers false and every later
// read gives an empty value.
class Reader {
public:
    explicit Reader(const QByteArray& in) : m_in(in) {}
    bool ok() const { return m_ok; }
    bool atEnd() const { return m_ok && m_pos == m_in.size(); }
    qsizetype remaining() const { return m_ok ? m_in.size() - m_pos : 0; }

    QByteArray raw(qsizetype n)
    {
        if (!take(n))
            return {};
        return m_in.mid(m_pos - n, n);
    }
    quint8 u8()
    {
        if (!take(1))
            return 0;
        return quint8(m_in.at(m_pos - 1));
    }
    quint32 u32()
    {
        if (!take(4))
            return 0;
        return qFromLittleEndian<quint32>(m_in.constData() + m_pos - 4);
    }
    qint64 i64()
    {
        if (!take(8))
            return 0;
        return qFromLittleEndian<qint64>(m_in.constData() + m_pos - 8);
    }
    QByteArray bytes()
    {
        // After a failed length read n is 0, and raw() still gives empty because take() checks
        // m_ok first.
        const quint32 n = u32();
        return raw(qsizetype(n));
    }
    QString str() { return QString::fromUtf8(bytes()); }

private:
    bool take(qsizetype n)
    {
        // Compares n with what is left; adding it to m_pos could overflow.
        if (!m_ok || n < 0 || n > m_in.size() - m_pos) {
            m_ok = false;
            return false;
        }
        m_pos += n;
        return true;
    }
    // A reference, not a copy: the bytes must outlive the Reader.
    const QByteArray& m_in;
    qsizetype m_pos = 0;
    bool m_ok = true;
};

} // namespace platform::cloud::bytecoding
