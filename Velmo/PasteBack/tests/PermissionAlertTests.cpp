/*
 * Checks the permission alert's wording, buttons and result by answering it from inside its own
 * modal loop. AlertAnswer is armed first, because presentPermissionAlert returns only after a
 * button is pressed; its timer then records the text and clicks.
 */
#include "Velmo/PasteBack/PasteBackDesktop.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

// Answers the next alert with the button that has `text`; records what it said.
struct AlertAnswer {
    QString button;
    QStringList buttons;
    QString text;
    void arm()
    {
        // The callback captures this, so the object must outlive the alert.
        QTimer::singleShot(0, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) {
                arm(); // not shown yet
                return;
            }
            text = box->text() + "\n" + box->informativeText();
            // Labels are collected before each click, so the order is checked too.
            for (QAbstractButton* b : box->buttons()) {
                buttons << b->text();
                if (b->text() == button)
                    b->click();
            }
        });
    }
};

} // namespace

TEST(PermissionAlert, CopyInsteadOrCancel)
{
    EXPECT_EQ(accessibilityPermissionPaneName(), QStringLiteral("XTest"));
    for (const auto& [button, expected] : {std::pair{QStringLiteral("Copy Instead"), true}, {QStringLiteral("Cancel"), false}}) {
        AlertAnswer answer{button};
        answer.arm();
        EXPECT_EQ(presentPermissionAlert(), expected) << button.toStdString();
        EXPECT_EQ(answer.buttons, (QStringList{"Copy Instead", "Cancel"}));
        EXPECT_TRUE(answer.text.contains("XTest"));
        EXPECT_TRUE(answer.text.contains("X11"));
    }
}
