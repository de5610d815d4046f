#pragma once

#include "Platform/RichText/AttributedString.h"

#include <QByteArray>
#include <QTextDocument>

#include <memory>

namespace platform::richtext {

// A text document that loads no resources at all: images, style sheets and
// anything else an HTML document refers to stay unloaded (no network, no files).
class ResourceFreeTextDocument : public QTextDocument {
    Q_OBJECT
public:
    using QTextDocument::QTextDocument;

protected:
    QVariant loadResource(int type, const QUrl& name) override;
};

// Fills `document` (replacing what it holds) with the string: one block per
// paragraph, character formats for the runs. What Qt cannot show (colour
// kinds, double or thick lines, strikethrough colours) travels in user
// properties, so fromTextDocument gives the same string back while the
// formatting is not changed.
void toTextDocument(const AttributedString& text, QTextDocument* document);
std::unique_ptr<QTextDocument> makeTextDocument(const AttributedString& text);

// The document's text and formatting; blocks are separated by line feeds.
// Embedded objects (images) are left out; a brush that is not a plain colour
// counts as no colour.
AttributedString fromTextDocument(const QTextDocument& document);

// HTML bytes, read as UTF-8, through a ResourceFreeTextDocument.
AttributedString readHtml(const QByteArray& html);
// HTML of the string, as QTextDocument writes it.
QString writeHtml(const AttributedString& text);

} // namespace platform::richtext
