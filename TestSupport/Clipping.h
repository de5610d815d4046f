#pragma once

// Whether a window shows every label whole: the checks behind an image grab
// of a window whose content may have outgrown it.

#include <QLabel>
#include <QWidget>

#include <gtest/gtest.h>

namespace testsupport {

// Every shown label of `window` lies inside it and is as wide (or, wrapped,
// as high) as its text needs.
inline void expectNoLabelClipped(QWidget* window)
{
    for (QLabel* label : window->findChildren<QLabel*>()) {
        if (!label->isVisibleTo(window) || label->text().isEmpty())
            continue;
        SCOPED_TRACE(label->text().toStdString());
        const QRect inWindow(label->mapTo(window, QPoint(0, 0)), label->size());
        EXPECT_TRUE(window->rect().contains(inWindow)) << inWindow.bottom() << " in " << window->height();
        if (label->wordWrap())
            EXPECT_GE(label->height(), label->heightForWidth(label->width()));
        else
            EXPECT_GE(label->width(), label->sizeHint().width());
    }
}

} // namespace testsupport
