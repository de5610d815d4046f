#include "ExclusionRulesTestSupport.h"

#include "Platform/Defaults/UserDefaults.h"
#include "Platform/ObjectStore/ManagedObject.h"
#include "Platform/Pasteboard/Pasteboard.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/ExclusionRules/ContentExclusionRulesView.h"
#include "Velmo/ExclusionRules/ExclusionRulesViewController.h"
#include "VelmoKit/ContentRules/ContentExcludeRuleStore.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QMimeData>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QToolButton>

#include <gtest/gtest.h>

namespace {

void settle()
{
    for (int i = 0; i < 4; ++i)
        QCoreApplication::processEvents();
}

// A store on disk, a settings suite, a rule store and an applications
// folder with three desktop entries, and the pane over them.
class ExclusionRulesPane : public exclusiontest::StoreRulesFixture {
protected:
    void SetUp() override
    {
        StoreRulesFixture::SetUp();
        AppSettings::registerDefaults(*settings);
        apps = dir.filePath("applications");
        QDir().mkpath(apps);
        for (const char* id : {"org.example.Alpha", "org.example.Beta", "org.example.Gamma"})
            writeEntry(QString::fromLatin1(id), QString::fromLatin1(id).section(u'.', -1));
        writeEntry(QStringLiteral("org.example.Hidden"), QStringLiteral("Hidden"), "NoDisplay=true\n");
        QFile text(dir.filePath("notes.txt"));
        ASSERT_TRUE(text.open(QIODevice::WriteOnly));
        text.write("not an application");
    }
    void TearDown() override
    {
        pane.reset();
        StoreRulesFixture::TearDown();
    }

    void writeEntry(const QString& id, const QString& name, const char* extra = "")
    {
        QFile f(entry(id));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("[Desktop Entry]\nType=Application\nName=" + name.toUtf8() + "\nExec=/bin/false\n" + extra);
    }
    QString entry(const QString& id) const { return apps + u'/' + id + QStringLiteral(".desktop"); }

    ExclusionRulesViewController& show()
    {
        ExclusionRulesEnvironment env;
        env.context = store->viewContext();
        env.settings = settings;
        env.contentStore = rules.get();
        env.pasteboard = &pasteboard;
        env.applicationFolders = {apps};
        env.isDebugModifierHeld = [this] { return altHeld; };
        env.alert = [this](QWidget*, const QString& message) { alerts << message; };
        pane = std::make_unique<ExclusionRulesViewController>(env);
        pane->resize(660, 500);
        pane->show();
        settle();
        return *pane;
    }
    // Shown again, as switching to the pane does.
    void reshow()
    {
        pane->hide();
        pane->show();
        settle();
    }

    QStringList rows() const
    {
        QStringList out;
        for (int i = 0; i < pane->rows()->rowCount(); ++i)
            out << pane->rows()->index(i).data().toString();
        return out;
    }
    QList<platform::ObjectPtr> storedRules() { return store->viewContext()->fetch(ExcludeRule::fetchRequest()); }
    int storedApplications() { return int(store->viewContext()->fetch(Application::fetchRequest()).size()); }

    bool drop(const QStringList& paths)
    {
        QMimeData data;
        QList<QUrl> urls;
        for (const QString& path : paths)
            urls << QUrl::fromLocalFile(path);
        data.setUrls(urls);
        QWidget* viewport = pane->tableView()->viewport();
        QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(viewport, &enter);
        if (!enter.isAccepted())
            return false;
        QDropEvent dropEvent(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(viewport, &dropEvent);
        settle();
        return dropEvent.isAccepted();
    }

    void select(const QString& shown)
    {
        select(int(rows().indexOf(shown)));
    }
    void select(int row)
    {
        pane->tableView()->setCurrentIndex(pane->rows()->index(row));
        settle();
    }

    QString apps;
    platform::MemoryPasteboard pasteboard;
    std::unique_ptr<ExclusionRulesViewController> pane;
    bool altHeld = false;
    QStringList alerts;
};

} // namespace

TEST_F(ExclusionRulesPane, AddingReEnablesARuleAndTakesOnlyDesktopEntries)
{
    auto& context = *store->viewContext();
    show();
    pane->excludeApplications({entry("org.example.Alpha")});
    ASSERT_EQ(storedRules().size(), 1);
    storedRules().first()->setValue(QStringLiteral("enabled"), false);
    context.save();
    EXPECT_EQ(rows(), QStringList{});

    // The disabled rule comes back; a file that is no entry adds nothing.
    pane->excludeApplications({entry("org.example.Alpha"), dir.filePath("notes.txt")});
    ASSERT_EQ(storedRules().size(), 1);
    EXPECT_TRUE(storedRules().first()->value(QStringLiteral("enabled")).toBool());
    EXPECT_EQ(storedApplications(), 1);
    EXPECT_EQ(rows(), QStringList{"Alpha"});

    // A drop keeps the entries; one without any is refused.
    EXPECT_TRUE(drop({entry("org.example.Beta"), dir.filePath("notes.txt"), entry("org.example.Gamma")}));
    EXPECT_EQ(storedRules().size(), 3);
    EXPECT_EQ(rows().size(), 3);
    EXPECT_FALSE(drop({dir.filePath("notes.txt")}));
    EXPECT_EQ(storedRules().size(), 3);
    EXPECT_TRUE(alerts.isEmpty());
}

TEST_F(ExclusionRulesPane, RemoveDisablesAndDebugModeDeletes)
{
    show();
    pane->excludeApplications({entry("org.example.Alpha"), entry("org.example.Beta")});
    ASSERT_EQ(rows().size(), 2);
    EXPECT_FALSE(pane->removeButton()->isEnabled());
    select(0);
    EXPECT_TRUE(pane->removeButton()->isEnabled());
    pane->removeButton()->click();
    settle();
    EXPECT_EQ(rows(), QStringList{"Beta"});
    EXPECT_FALSE(pane->removeButton()->isEnabled());
    EXPECT_EQ(storedRules().size(), 2);

    // Alt held as the pane is shown: every rule, off ones marked.
    altHeld = true;
    reshow();
    EXPECT_TRUE(pane->debugMode());
    QStringList shown = rows();
    shown.sort();
    EXPECT_EQ(shown, (QStringList{"Alpha (Disabled)", "Beta"}));

    // Beta has an item: only its rule goes. Alpha has none: its application goes.
    auto& context = *store->viewContext();
    auto beta = storedRules()[0]->toOne(QStringLiteral("app"));
    for (const auto& rule : storedRules()) {
        if (rule->toOne(QStringLiteral("app"))->value(QStringLiteral("bundleID")) == QStringLiteral("org.example.Beta"))
            beta = rule->toOne(QStringLiteral("app"));
    }
    auto item = context.insertNewObject(PasteItem::entityName);
    item->setToOne(QStringLiteral("app"), beta);
    context.save();
    select(QStringLiteral("Beta"));
    pane->removeSelectedRule();
    EXPECT_EQ(storedApplications(), 2);
    EXPECT_EQ(rows(), QStringList{"Alpha (Disabled)"});
    select(0);
    pane->removeSelectedRule();
    EXPECT_EQ(storedApplications(), 1);
    EXPECT_EQ(rows(), QStringList{});
    EXPECT_TRUE(storedRules().isEmpty());
    EXPECT_FALSE(pane->removeButton()->isEnabled());
}

TEST_F(ExclusionRulesPane, FailedSaveRollsBackAndAlerts)
{
    show();
    pane->excludeApplications({entry("org.example.Alpha")});
    ASSERT_EQ(rows().size(), 1);
    refuseWrites({"ZEXCLUDERULE", "ZAPPLICATION"});

    pane->excludeApplications({entry("org.example.Beta")});
    EXPECT_EQ(alerts.size(), 1);
    EXPECT_EQ(rows(), QStringList{"Alpha"});
    select(0);
    pane->removeSelectedRule();
    EXPECT_EQ(alerts.size(), 2);
    EXPECT_EQ(rows(), QStringList{"Alpha"});
    EXPECT_FALSE(store->viewContext()->hasChanges());
}

TEST_F(ExclusionRulesPane, SizeFieldStoresNumbersAndRefusesOtherText)
{
    const QString key = rawValue(AppSettingsKey::ignoreClipboardDataLargerThan);
    show();
    EXPECT_EQ(pane->sizeField()->text(), QStringLiteral("0.0"));
    struct Row {
        const char* typed;
        const char* locale;
        double stored;  // what the key holds afterwards
        bool invalid;
    };
    // A refused text keeps what was stored before it.
    const QList<Row> rows{
        {"1e2", "C", 100, false},      {"-1", "C", -1, false},        {"2,5", "de_DE", 2.5, false},
        {"10 MB", "C", 2.5, true},     {" 3", "C", 2.5, true},        {"1.000", "de_DE", 2.5, true},
        {"", "C", 0, false},           {"abc", "C", 0, true},         {"7.25", "de_DE", 7.25, false},
        {"1,5", "de_DE", 1.5, false},  {"1.5", "de_DE", 1.5, false},  {"1,500", "de_DE", 1.5, false},
        {"0,001", "de_DE", 0.001, false},
        {"1,5", "fr_FR", 1.5, false},  {"1.5", "fr_FR", 1.5, false},  {"1,500", "fr_FR", 1.5, false},
        {"0,001", "fr_FR", 0.001, false},
        {"1,5", "en_US", 1.5, false},  {"1.5", "en_US", 1.5, false},  {"1,500", "en_US", 1.5, true},
        {"0,001", "en_US", 0.001, false}, {"1,5.0", "en_US", 0.001, true},
    };
    const QLocale before;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.typed);
        QLocale::setDefault(QLocale(QString::fromLatin1(row.locale)));
        pane->sizeField()->selectAll();
        pane->sizeField()->setFocus();
        if (QString::fromLatin1(row.typed).isEmpty())
            pane->sizeField()->del();
        else
            pane->sizeField()->insert(QString::fromLatin1(row.typed));
        // insert() is no user edit: tell the field as typing would.
        emit pane->sizeField()->textEdited(pane->sizeField()->text());
        EXPECT_DOUBLE_EQ(settings->doubleValue(key), row.stored);
        EXPECT_EQ(pane->sizeField()->property("invalid").toBool(), row.invalid);
        // A refusal says why and what stays stored.
        EXPECT_EQ(!pane->sizeProblemLabel()->isHidden(), row.invalid);
        if (row.invalid)
            EXPECT_TRUE(pane->sizeProblemLabel()->text().contains(
                QStringLiteral("stays at %1 MB").arg(exclusionrules::sizeLimitText(row.stored, QLocale()))))
                << pane->sizeProblemLabel()->text().toStdString();
        // Once typed, the field shows the stored value as the locale writes it.
        emit pane->sizeField()->editingFinished();
        if (!row.invalid)
            EXPECT_EQ(pane->sizeField()->text(), exclusionrules::sizeLimitText(row.stored, QLocale()));
    }
    EXPECT_TRUE(exclusionrules::parseSizeLimit(QStringLiteral("1,500"), QLocale(QStringLiteral("en_US")))
                    .refusal.contains(QStringLiteral("could mean 1.5 or 1,500 MB")));
    EXPECT_EQ(exclusionrules::sizeLimitText(2.5, QLocale(QStringLiteral("de_DE"))), QStringLiteral("2,5"));
    QLocale::setDefault(before);
    settings->setDouble(key, 10);
    pane.reset();
    show();
    EXPECT_EQ(pane->sizeField()->text(), QStringLiteral("10.0"));
}

TEST_F(ExclusionRulesPane, TabsAndCheckBoxes)
{
    show();
    pane->installContentRulesTab();
    pane->installContentRulesTab();
    ASSERT_EQ(pane->tabView()->count(), 3);
    EXPECT_EQ(pane->tabView()->widget(1), pane->byContentTab());
    EXPECT_EQ(pane->tabView()->tabText(0), QStringLiteral("By Apps"));
    EXPECT_EQ(pane->tabView()->tabText(1), QStringLiteral("By Content"));
    EXPECT_EQ(pane->tabView()->tabText(2), QStringLiteral("Other Rules"));
    for (int i = 0; i < 2; ++i) {
        pane->tabView()->setCurrentIndex(0);
        pane->selectContentTab();
        EXPECT_EQ(pane->tabView()->currentIndex(), 1);
    }
    EXPECT_EQ(pane->tableView()->sizeHintForRow(0), -1);  // no rows yet

    const QString key = rawValue(AppSettingsKey::ignoreRemoteClipboardData);
    QCheckBox* remote = pane->checkBox(key);
    ASSERT_TRUE(remote);
    EXPECT_EQ(remote->text(), QStringLiteral("Ignore clipboard data from other devices"));
    EXPECT_TRUE(remote->isChecked());
    remote->click();
    EXPECT_FALSE(settings->boolValue(key));
    pane->excludeApplications({entry("org.example.Alpha")});
    EXPECT_EQ(pane->tableView()->visualRect(pane->rows()->index(0)).height(), 48);
}

TEST(ExclusionRulesChooser, ListsShownEntriesBySearch)
{
    QTemporaryDir dir;
    const QString first = dir.filePath("first"), second = dir.filePath("second");
    QDir().mkpath(first + "/sub");
    QDir().mkpath(second);
    const auto write = [](const QString& path, const QByteArray& body) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("[Desktop Entry]\nExec=/bin/false\n" + body);
    };
    write(first + "/editor.desktop", "Type=Application\nName=Text Editor\nIcon=accessories-text-editor\n");
    write(first + "/sub/tool.desktop", "Type=Application\nName=Tool\n");
    write(first + "/hidden.desktop", "Type=Application\nName=Gone\nHidden=true\n");
    write(first + "/link.desktop", "Type=Link\nName=Link\nURL=https://example.org\n");
    write(second + "/editor.desktop", "Type=Application\nName=Shadowed Editor\n");
    write(second + "/calc.desktop", "Type=Application\nName=Calculator\n");
    const auto choices = exclusionrules::applicationChoices({first, second});
    QStringList names;
    for (const auto& c : choices)
        names << c.name;
    EXPECT_EQ(names, (QStringList{"Calculator", "Text Editor", "Tool"}));

    ApplicationChooserDialog chooser({first, second});
    chooser.searchField()->setText(QStringLiteral("ed"));
    chooser.list()->selectAll();
    EXPECT_EQ(chooser.chosenPaths(), QStringList{first + "/editor.desktop"});
}

TEST_F(ExclusionRulesPane, AddChoosesAmongTheShownEntries)
{
    show();
    pane->addButton()->click();
    ApplicationChooserDialog* chooser = pane->chooser();
    ASSERT_TRUE(chooser);
    QStringList names;
    for (int i = 0; i < chooser->list()->count(); ++i)
        names << chooser->list()->item(i)->text();
    EXPECT_EQ(names, (QStringList{"Alpha", "Beta", "Gamma"}));  // NoDisplay left out
    chooser->searchField()->setText(QStringLiteral("a"));
    chooser->list()->item(0)->setSelected(true);
    chooser->list()->item(2)->setSelected(true);
    chooser->accept();
    settle();
    QStringList shown = rows();
    shown.sort();
    EXPECT_EQ(shown, (QStringList{"Alpha", "Gamma"}));
}
