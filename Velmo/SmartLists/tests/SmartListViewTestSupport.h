#pragma once

// What the editor's widget tests share: choosing a menu entry as a person
// does, and looking at drawn pixels.

#include "Velmo/SmartLists/SmartListEditorViewModel.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QTest>

#include <gtest/gtest.h>

namespace smartlistviewtest {

inline const PredicateType kToday = PredicateType::creationDate(CreationDateType::dynamicDate(DynamicDateType::today));

// Opens the menu and clicks the entry showing `text`; false when the menu has
// none.
inline bool choose(QComboBox* menu, const QString& text)
{
    const int index = menu->findText(text);
    if (index < 0)
        return false;
    menu->showPopup();
    QAbstractItemView* list = menu->view();
    if (!QTest::qWaitForWindowExposed(list->window()))
        return false;
    const QRect entry = list->visualRect(list->model()->index(index, menu->modelColumn()));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, QPoint(list->viewport()->width() / 2, entry.center().y()));
    return menu->currentIndex() == index && !list->isVisible();
}

// The menu's entries as shown.
inline QStringList entries(const QComboBox* menu)
{
    QStringList texts;
    for (int i = 0; i < menu->count(); ++i)
        texts << menu->itemText(i);
    return texts;
}

// What the widget draws itself, on a transparent image: no background of
// its window behind it.
inline QImage drawnAlone(QWidget* widget)
{
    QImage image(widget->size() * widget->devicePixelRatio(), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(widget->devicePixelRatio());
    image.fill(Qt::transparent);
    widget->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

// The highest alpha of any pixel: how opaque the drawing is at its most.
inline int highestAlpha(const QImage& image)
{
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    int highest = 0;
    for (int y = 0; y < argb.height(); ++y)
        for (int x = 0; x < argb.width(); ++x)
            highest = std::max(highest, qAlpha(argb.pixel(x, y)));
    return highest;
}

} // namespace smartlistviewtest
