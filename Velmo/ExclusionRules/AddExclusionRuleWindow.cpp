/*
 * Runs the dialog that turns one clipboard item into exclusion rules. A request with an item's ID
 * is resolved to the stored object, from which the window controller builds a view model and a
 * view. User edits go to the view model, whose change signal refreshes the ticks and the add
 * button; its handlers carry confirm, cancel and manage back to the controller. Application
 * candidates become objects in the managed object context and need a save, while the others go to
 * the content rule store. Closing the window sends a request through the shared WindowViewModel,
 * which ends the controller.
 */
#include "Velmo/ExclusionRules/AddExclusionRuleWindow.h"

#include "Platform/Core/Localization.h"
#include "Platform/Desktop/DesktopEntry.h"
#include "Platform/ObjectStore/ManagedObject.h"
#include "Platform/UniformTypes/UniformType.h"
#include "Velmo/AppCore/AppInfo.h"
#include "Velmo/ExclusionRules/ContentExcludeRuleEditorSheet.h"
#include "Velmo/ExclusionRules/ContentExclusionRulesView.h"
#include "Velmo/ExclusionRules/ExclusionRulesViewController.h"
#include "Velmo/Monitor/SourceApplications.h"
#include "Velmo/Windows/WindowRouter.h"
#include "VelmoKit/ContentRules/ContentExcludeRuleStore.h"
#include "VelmoKit/Model/PasteItemModel.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QFontDatabase>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

Q_LOGGING_CATEGORY(lcAddExclusionRule, "app.velmo.Velmo.AddExclusionRuleWindow")

using platform::localized;

namespace {

// The key is read as Latin-1 but the English text as UTF-8, because some texts hold characters
// beyond ASCII, such as the ellipsis in "Manage Rules…".
QString windowText(const char* key, const char* english)
{
    return localized(QString::fromLatin1(key), QString::fromUtf8(english));
}

// One meaning of blank for the whole file: the summary, the automatic ticking and the final
// selection all trim through here, so they agree on which text counts as empty.
QString blankTrimmed(const QString& text) { return ContentExcludePathNormalizer::trimmed(text); }

// Picks the icon theme name for a candidate's row. A target without a content kind is taken as an
// application.
QString symbolName(const ExclusionRuleCandidateTarget& target)
{
    const auto kind = target.contentKind();
    if (!kind)
        return QStringLiteral("application-x-executable");
    // No default case, so that a compiler can warn when a new kind is left out; the empty name
    // after the switch only serves values outside the enumeration.
    switch (*kind) {
    case ContentExcludeRuleKind::filePathPrefix: return QStringLiteral("folder");
    case ContentExcludeRuleKind::filePathContains: return QStringLiteral("edit-find");
    case ContentExcludeRuleKind::fileNamePattern: return QStringLiteral("text-x-generic");
    case ContentExcludeRuleKind::pasteboardType: return QStringLiteral("package-x-generic");
    case ContentExcludeRuleKind::textContains: return QStringLiteral("edit-find");
    case ContentExcludeRuleKind::textPrefix: return QStringLiteral("format-justify-left");
    case ContentExcludeRuleKind::textRegex: return QStringLiteral("text-x-script");
    }
    return {};
}

const QSize kContentSize(560, 420);
const QSize kMinimumContentSize(480, 340);

} // namespace

namespace addexclusionrule {

// Takes the first description that has something to show: file path, text, title, type identifier,
// then "Unknown". An item with both a path and text is therefore shown by its path, and text made
// only of blanks falls through to the title.
QString makeItemSummary(const PasteItemExclusionSource& source, const std::optional<QString>& title,
                        const std::optional<QString>& baseTypeName, const QString& homeDirectory)
{
    if (source.filePath && !source.filePath->isEmpty())
        return ContentExcludePathNormalizer::normalizeForStorage(*source.filePath, homeDirectory);
    if (source.plainText && !blankTrimmed(*source.plainText).isEmpty()) {
        QString line = *source.plainText;
        line.replace(u'\n', u' ');
        // Cuts at 140 UTF-16 units without splitting a surrogate pair. If the unit at index 139 is
        // the first half of an emoji, keeping 140 would leave a broken character at the end, so
        // only 139 are kept.
        if (line.size() > 140)
            line = line.left(line.at(139).isHighSurrogate() ? 139 : 140);
        return line;
    }
    if (title && !title->isEmpty())
        return *title;
    if (baseTypeName)
        return *baseTypeName;
    return windowText("paste-item.unkown", "Unknown");
}

// An identifier that is unknown or has no description is shown as it is; "Clipboard Item" appears
// only when the item has no type at all.
QString makeItemTypeDescription(const std::optional<QString>& baseTypeName)
{
    if (baseTypeName) {
        if (const auto type = platform::UniformType::fromIdentifier(*baseTypeName)) {
            const QString description = type->localizedDescription();
            if (!description.isEmpty())
                return description;
        }
        return *baseTypeName;
    }
    return windowText("common.clipboard", "Clipboard Item");
}

QString addButtonTitle(int selectedCount)
{
    // Zero shares the plain title with one, as the view disables the button at zero anyway. The
    // counted form starts at two.
    if (selectedCount < 2)
        return windowText("exclusion-rules.quick-add.add-rule", "Add Rule");
    return platform::localizedCount(QStringLiteral("exclusion-rules.quick-add.add-%lld-rules"), QStringLiteral("Add %lld Rule"),
                                    QStringLiteral("Add %lld Rules"), selectedCount);
}

} // namespace addexclusionrule

AddExclusionRuleViewModel::AddExclusionRuleViewModel(QString itemSummary, QString itemTypeDescription,
                                                     QList<ExclusionRuleCandidate> candidates, QObject* parent)
    : QObject(parent)
    , m_itemSummary(std::move(itemSummary))
    , m_itemTypeDescription(std::move(itemTypeDescription))
    , m_candidates(std::move(candidates))
{
}

// Every change of the candidates after construction passes through here. An equal list is dropped
// without a signal, so setting a value that is already there causes no refresh. The new list is
// stored before the signal, because the view reads it back while handling it.
void AddExclusionRuleViewModel::setCandidates(const QList<ExclusionRuleCandidate>& candidates)
{
    if (candidates == m_candidates)
        return;
    m_candidates = candidates;
    emit candidatesChanged();
}

// Works on a copy, since setCandidates() has to compare the new list with the old one to notice
// the change. An index outside the list is ignored.
void AddExclusionRuleViewModel::setSelected(int index, bool selected)
{
    if (index < 0 || index >= m_candidates.size())
        return;
    QList<ExclusionRuleCandidate> next = m_candidates;
    next[index].isSelected = selected;
    setCandidates(next);
}

// Typing something into a row also ticks it. Emptying the field does not remove the tick, but
// selectedCandidates() then leaves the row out: typing "a" into an unticked row raises the count
// by one, and deleting it lowers the count again while the box stays ticked.
void AddExclusionRuleViewModel::setPattern(int index, const QString& pattern)
{
    if (index < 0 || index >= m_candidates.size())
        return;
    QList<ExclusionRuleCandidate> next = m_candidates;
    next[index].pattern = pattern;
    if (!blankTrimmed(pattern).isEmpty())
        next[index].isSelected = true;
    setCandidates(next);
}

// What counts as selected for both the button and the confirmation: ticked and not blank. The
// pattern is trimmed only for the test and returned as it was typed.
QList<ExclusionRuleCandidate> AddExclusionRuleViewModel::selectedCandidates() const
{
    QList<ExclusionRuleCandidate> selected;
    for (const auto& candidate : m_candidates) {
        if (candidate.isSelected && !blankTrimmed(candidate.pattern).isEmpty())
            selected << candidate;
    }
    return selected;
}

// Does nothing without a usable selection, so a call that does not come from the button is covered
// as well. The handler gets a copy of the candidates, not the model's own list.
void AddExclusionRuleViewModel::confirm()
{
    const auto selected = selectedCandidates();
    if (!selected.isEmpty() && onConfirmHandler)
        onConfirmHandler(selected);
}

// Builds the rows once from the candidates present now; refresh() later updates ticks and the
// button but adds or removes no rows. Another item therefore needs a new view. The view keeps a
// reference to the view model, which has to outlive it.
AddExclusionRuleView::AddExclusionRuleView(AddExclusionRuleViewModel& viewModel, QWidget* parent)
    : QWidget(parent)
    , m_viewModel(viewModel)
{
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    auto* content = new QVBoxLayout;
    content->setContentsMargins(18, 14, 18, 16);
    content->setSpacing(14);

    // Banner: the item's kind and what it is.
    auto* banner = new QFrame(this);
    banner->setObjectName(QStringLiteral("itemBanner"));
    banner->setFrameShape(QFrame::StyledPanel);
    banner->setAutoFillBackground(true);
    banner->setBackgroundRole(QPalette::Base);
    auto* bannerLayout = new QHBoxLayout(banner);
    bannerLayout->setContentsMargins(10, 10, 10, 10);
    bannerLayout->setSpacing(10);
    auto* symbol = new QLabel(banner);
    symbol->setPixmap(contentrules::symbol(QStringLiteral("nosign"), QColor(0xff, 0x95, 0x00), 22, devicePixelRatioF()));
    bannerLayout->addWidget(symbol, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    m_type = new QLabel(m_viewModel.itemTypeDescription(), banner);
    QFont typeFont = contentrules::scaledFont(font(), 0.85);
    typeFont.setWeight(QFont::Medium);
    m_type->setFont(typeFont);
    m_type->setForegroundRole(QPalette::PlaceholderText);
    m_summary = new QLabel(banner);
    m_summary->setWordWrap(true);
    // The summary is text from the clipboard, and a QLabel left to detect the format would render
    // anything that looks like HTML as markup.
    m_summary->setTextFormat(Qt::PlainText);
    // Room for two lines of the label's font, with two spare pixels; elideSummary() cuts the text
    // to fit.
    m_summary->setMaximumHeight(m_summary->fontMetrics().lineSpacing() * 2 + 2);
    texts->addWidget(m_type);
    texts->addWidget(m_summary);
    bannerLayout->addLayout(texts, 1);
    content->addWidget(banner);

    auto* prompt = new QLabel(windowText("exclusion-rules.quick-add.prompt",
                                         "Choose one or more features from this item to ignore in future clipboard "
                                         "captures:"),
                              this);
    prompt->setWordWrap(true);
    prompt->setForegroundRole(QPalette::PlaceholderText);
    content->addWidget(prompt);

    // The candidates, one row each.
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("candidateList"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::StyledPanel);
    auto* list = new QWidget(scroll);
    list->setAutoFillBackground(true);
    list->setBackgroundRole(QPalette::Base);
    auto* rows = new QVBoxLayout(list);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    const auto& candidates = m_viewModel.candidates();
    if (candidates.isEmpty()) {
        m_noCandidates = new QLabel(windowText("exclusion-rules.quick-add.no-candidates",
                                               "No matching features could be extracted from this item. You can "
                                               "still configure custom rules in Settings."),
                                    list);
        m_noCandidates->setWordWrap(true);
        m_noCandidates->setForegroundRole(QPalette::PlaceholderText);
        m_noCandidates->setContentsMargins(16, 16, 16, 16);
        rows->addWidget(m_noCandidates);
    }
    // The pattern in the window's own font: paths and keywords read as text.
    const QFont patternFont = contentrules::scaledFont(font(), 0.95);
    for (int i = 0; i < candidates.size(); ++i) {
        const ExclusionRuleCandidate& candidate = candidates[i];
        auto* row = new QWidget(list);
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(12, 10, 12, 10);
        rowLayout->setSpacing(10);
        auto* box = new QCheckBox(row);
        box->setAccessibleName(candidate.title);
        rowLayout->addWidget(box, 0, Qt::AlignTop);
        auto* column = new QVBoxLayout;
        column->setSpacing(5);
        auto* titleLine = new QHBoxLayout;
        titleLine->setSpacing(6);
        auto* icon = new QLabel(row);
        icon->setPixmap(QIcon::fromTheme(symbolName(candidate.target)).pixmap(14, 14));
        titleLine->addWidget(icon);
        auto* title = new QLabel(candidate.title, row);
        QFont titleFont = contentrules::scaledFont(font(), 0.95);
        titleFont.setWeight(QFont::Medium);
        title->setFont(titleFont);
        titleLine->addWidget(title, 1);
        column->addLayout(titleLine);
        // Stays null for a candidate that cannot be edited, and is still added to the list below
        // so that the field lists keep the same index as the candidates.
        QLineEdit* field = nullptr;
        if (candidate.isEditable) {
            field = new QLineEdit(candidate.pattern, row);
            field->setFont(patternFont);
            // textEdited reports only what the user types, not text set by code. The captured
            // index stays right because setPattern() and setSelected() change entries in place and
            // keep their order.
            connect(field, &QLineEdit::textEdited, this, [this, i](const QString& text) {
                m_viewModel.setPattern(i, text);
            });
            column->addWidget(field);
        }
        auto* subtitle = new QLabel(candidate.subtitle, row);
        subtitle->setFont(contentrules::scaledFont(font(), 0.85));
        subtitle->setForegroundRole(QPalette::PlaceholderText);
        subtitle->setWordWrap(true);
        column->addWidget(subtitle);
        rowLayout->addLayout(column, 1);
        rows->addWidget(row);
        // Lines go only between rows: three candidates get two dividers.
        if (i + 1 < candidates.size()) {
            auto* divider = new QFrame(list);
            divider->setFrameShape(QFrame::HLine);
            divider->setFrameShadow(QFrame::Plain);
            divider->setForegroundRole(QPalette::Mid);
            divider->setContentsMargins(36, 0, 0, 0);
            rows->addWidget(divider);
        }
        // refresh() sets the boxes by code, which also emits toggled. The flag keeps those changes
        // from going back into the view model in the middle of a refresh.
        connect(box, &QCheckBox::toggled, this, [this, i](bool on) {
            if (!m_refreshing)
                m_viewModel.setSelected(i, on);
        });
        m_checkBoxes << box;
        m_patternFields << field;
        m_titles << title;
    }
    // Takes up the spare height, so that a few rows stay together at the top of the list.
    rows->addStretch(1);
    scroll->setWidget(list);
    content->addWidget(scroll, 1);
    root->addLayout(content, 1);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    root->addWidget(divider);

    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(18, 12, 18, 12);
    footer->setSpacing(10);
    m_manage = new QPushButton(windowText("exclusion-rules.quick-add.manage-rules", "Manage Rules…"), this);
    m_manage->setFlat(true);
    // In a dialog a push button is auto-default unless told otherwise and takes over the Return
    // key when focused. Turning this off here and on the cancel button leaves the add button as
    // the default.
    m_manage->setAutoDefault(false);
    m_manage->setCursor(Qt::PointingHandCursor);
    QPalette link = m_manage->palette();
    link.setColor(QPalette::ButtonText, link.color(QPalette::Link));
    m_manage->setPalette(link);
    m_cancel = new QPushButton(windowText("common.cancel", "Cancel"), this);
    m_cancel->setMinimumWidth(72);
    m_cancel->setAutoDefault(false);
    m_add = new QPushButton(this);
    m_add->setMinimumWidth(88);
    m_add->setDefault(true);
    footer->addWidget(m_manage);
    footer->addStretch(1);
    footer->addWidget(m_cancel);
    footer->addWidget(m_add);
    root->addLayout(footer);

    connect(m_manage, &QPushButton::clicked, this, [this] {
        if (m_viewModel.onManageRulesHandler)
            m_viewModel.onManageRulesHandler();
    });
    connect(m_cancel, &QPushButton::clicked, this, [this] {
        if (m_viewModel.onCancelHandler)
            m_viewModel.onCancelHandler();
    });
    connect(m_add, &QPushButton::clicked, this, [this] { m_viewModel.confirm(); });
    // The first refresh is called by hand, since the view model sends no signal for the candidates
    // it was constructed with; without it the boxes would be unticked and the add button blank.
    connect(&m_viewModel, &AddExclusionRuleViewModel::candidatesChanged, this, &AddExclusionRuleView::refresh);
    refresh();
}

// Brings ticks, button and summary in line with the view model. The loop stops at the shorter of
// the two lists, so a changed number of candidates cannot lead past the end of either.
void AddExclusionRuleView::refresh()
{
    m_refreshing = true;
    const auto& candidates = m_viewModel.candidates();
    for (int i = 0; i < m_checkBoxes.size() && i < candidates.size(); ++i)
        m_checkBoxes[i]->setChecked(candidates[i].isSelected);
    m_refreshing = false;
    // Counted through selectedCandidates(), so a ticked row with a blank pattern neither counts in
    // the title nor enables the button.
    const int count = int(m_viewModel.selectedCandidates().size());
    m_add->setText(addexclusionrule::addButtonTitle(count));
    m_add->setEnabled(count > 0);
    elideSummary();
}

void AddExclusionRuleView::elideSummary()
{
    // Two lines at most, cut in the middle.
    const int width = qMax(80, m_summary->width());
    const QString summary = m_viewModel.itemSummary();
    // elidedText() measures a single line, so it gets the width of two lines less an eighth of
    // one, to allow for space lost where words wrap. At a width of 400 that is 800 - 50 = 750
    // pixels.
    m_summary->setText(m_summary->fontMetrics().elidedText(summary, Qt::ElideMiddle, width * 2 - width / 8));
    m_summary->setToolTip(summary);
}

// The cut depends on the label's width, so it is made anew from the whole summary at every resize;
// a wider window brings text back.
void AddExclusionRuleView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    elideSummary();
}

AddExclusionRuleWindow::AddExclusionRuleWindow(QWidget* parent)
    : QDialog(parent)
{
    setObjectName(QStringLiteral("AddExclusionRule"));
    setWindowTitle(windowText("exclusion-rules.quick-add.window-title", "Add Exclusion Rule"));
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setSizeGripEnabled(true);
    // Left empty here; the controller's configure() puts the view into it.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    resize(kContentSize);
    setMinimumSize(kMinimumContentSize);
}

// The signal goes out while the close event is still being handled, so a receiver must not delete
// the window on the spot.
void AddExclusionRuleWindow::closeEvent(QCloseEvent* event)
{
    // Not QDialog's: that would reject, which closes again.
    QWidget::closeEvent(event);
    emit closing();
}

AddExclusionRuleWindowController::AddExclusionRuleWindowController(WindowViewModel& windowViewModel,
                                                                   platform::ContextPtr context,
                                                                   ContentExcludeRuleStore& contentStore,
                                                                   QObject* parent)
    : QObject(parent)
    , ownBundleID(AppInfo::bundleIdentifier())
    , homeDirectory(QDir::homePath())
    , m_windowViewModel(windowViewModel)
    , m_context(std::move(context))
    , m_contentStore(contentStore)
{
    // Created without a parent, so the controller owns the window and deletes it in its
    // destructor.
    m_window = new AddExclusionRuleWindow;
    // The controller does not end itself when its window closes. It announces the close with the
    // window's pointer, and the owner that recognizes the pointer lets the controller go.
    connect(m_window, &AddExclusionRuleWindow::closing, this,
            [this] { m_windowViewModel.showWindow.send(WindowViewModel::WindowType::close(m_window)); });
    // A replaceable function, so the failure message in save() need not open a message box. The
    // default one blocks until it is answered.
    alert = [](QWidget* parent, const QString& message) {
        QMessageBox::warning(parent, windowText("exclusion-rules.quick-add.window-title", "Add Exclusion Rule"),
                             message);
    };
}

// The view goes first: it refers to the view model, a member destroyed only after this body, and
// as a child of the window it would otherwise be deleted along with it.
AddExclusionRuleWindowController::~AddExclusionRuleWindowController()
{
    qCDebug(lcAddExclusionRule) << "AddExclusionRuleWindowController deinit";
    delete m_view;
    delete m_window;
}

// Fills the window for one item and may be called again while it is open; the earlier view and
// view model are then replaced and the window itself stays.
void AddExclusionRuleWindowController::configure(const platform::ObjectPtr& item)
{
    const PasteItemExclusionSource source = PasteItemExclusionSource::fromPasteItem(*item, *m_context);
    const auto baseType = item->value(QStringLiteral("baseUniformType"));
    // A null and an empty type both become nullopt, so that the summary and the type description
    // reach their fallback texts instead of showing an empty string.
    const std::optional<QString> baseTypeName =
        baseType.isNull() || baseType.toString().isEmpty() ? std::nullopt : std::optional(baseType.toString());
    auto viewModel = std::make_unique<AddExclusionRuleViewModel>(
        addexclusionrule::makeItemSummary(source, pasteitem::getTitle(*item), baseTypeName, homeDirectory),
        addexclusionrule::makeItemTypeDescription(baseTypeName),
        ExclusionRuleCandidate::candidates(source, homeDirectory, ownBundleID));
    // The handlers live in the view model and hold only this guarded pointer, which turns null
    // once the controller is destroyed.
    QPointer<AddExclusionRuleWindowController> self(this);
    viewModel->onCancelHandler = [self] {
        if (self)
            self->m_window->close();
    };
    viewModel->onManageRulesHandler = [self] {
        if (!self)
            return;
        // Taken before the close, because closing sends the request that retires this controller.
        // After that only the shared WindowViewModel is used, not self.
        WindowViewModel& windows = self->m_windowViewModel;
        self->m_window->close();
        windows.showWindow.send(
            WindowViewModel::WindowType::preferences(WindowViewModel::PreferenceTab::exclusionRules(true)));
    };
    viewModel->onConfirmHandler = [self](const QList<ExclusionRuleCandidate>& candidates) {
        if (self)
            self->save(candidates);
    };
    // The order matters: the old view refers to the old view model, so it is deleted before the
    // assignment below destroys that model. Moving the unique_ptr leaves the new model at its
    // address, so the new view's reference stays valid.
    delete m_view;
    m_view = new AddExclusionRuleView(*viewModel, m_window);
    m_window->layout()->addWidget(m_view);
    m_viewModel = std::move(viewModel);
    m_window->setMinimumSize(kMinimumContentSize);
}

// Stores the confirmed candidates by two routes. Application rules are collected in the managed
// object context and saved together at the end, while content rules are handed to their own store
// one by one in the loop.
void AddExclusionRuleWindowController::save(const QList<ExclusionRuleCandidate>& candidates)
{
    platform::ManagedObjectContext& context = *m_context;
    bool applicationRules = false;
    for (const ExclusionRuleCandidate& candidate : candidates) {
        if (const auto* app = candidate.target.appTarget()) {
            // An existing rule for the application is reused, so confirming the same application
            // twice only enables that rule again and inserts no second one.
            platform::ObjectPtr rule = application::fetchExcludeRule(app->bundleID, context);
            if (!rule) {
                platform::ObjectPtr application = application::findApplication(app->bundleID, context);
                if (!application) {
                    // An application without a record yet is looked up by its desktop entry, from
                    // which a record is found or created.
                    const QString entry = platform::desktopEntryPathForBundleIdentifier(app->bundleID);
                    if (!entry.isEmpty())
                        application = exclusionrules::findOrCreateApplication(entry, context);
                    if (application && application->value(QStringLiteral("bundleID")).toString().isEmpty())
                        application = nullptr;
                    // Asked again now that a record has turned up, so that a rule already
                    // belonging to it is used before a new one is inserted.
                    if (application)
                        rule = application::fetchExcludeRule(app->bundleID, context);
                }
                // With neither a record nor a rule there is nothing to attach a rule to; this
                // candidate is skipped and the rest are still handled.
                if (!application && !rule)
                    continue;
                if (!rule) {
                    rule = context.insertNewObject(ExcludeRule::entityName);
                    rule->setToOne(QStringLiteral("app"), application);
                }
            }
            // Set for found and new rules alike, so a rule that had been switched off takes effect
            // again.
            rule->setValue(QStringLiteral("enabled"), true);
            applicationRules = true;
        } else if (const auto kind = candidate.target.contentKind()) {
            const QDateTime now = QDateTime::currentDateTimeUtc();
            m_contentStore.addRule(ContentExcludeRule(QUuid::createUuid(), *kind, candidate.pattern, std::nullopt,
                                                      true, false, std::nullopt, now, now, homeDirectory));
        }
    }
    // Skipped when only content rules were chosen, as nothing in the loop has then changed the
    // context.
    if (applicationRules) {
        try {
            context.save();
        } catch (const std::exception& error) {
            // The rollback drops the failed changes from the context, so that a later save does
            // not run into them again. Content rules added in the loop are not undone, as the
            // message says.
            qCCritical(lcAddExclusionRule).noquote() << "Failed to save app exclusion rule:" << error.what();
            context.rollback();
            alert(m_window, windowText("exclusion-rules.quick-add.save-failed",
                                       "The application rule could not be saved. Content rules were added."));
        }
    }
    // Comes last, and after a failed save too, because closing sends the request that gives up
    // this controller.
    m_window->close();
}

// show() alone does nothing for a window that is already visible, so it is also raised and
// activated when a second request reuses it.
void AddExclusionRuleWindowController::showWindow()
{
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

AddExclusionRuleWindowRequests::AddExclusionRuleWindowRequests(WindowViewModel& windowViewModel,
                                                               platform::ContextPtr context,
                                                               ContentExcludeRuleStore* contentStore, QObject* parent)
    : QObject(parent)
    , m_windowViewModel(windowViewModel)
    , m_context(std::move(context))
    , m_contentStore(contentStore)
{
    // Close requests of other windows come through the same publisher, so only one naming this
    // controller's own window counts. Releasing the pointer empties m_controller at once, so a
    // request that arrives before the deferred deletion gets a new controller and not the one on
    // its way out.
    m_closeRequests = m_windowViewModel.showWindow.publisher().sink([this](const WindowViewModel::WindowType& request) {
        if (request.kind != WindowViewModel::WindowType::Kind::close || !m_controller || !request.window
            || request.window != m_controller->window())
            return;
        // The request comes from inside the window's close: the controller
        // and its window go once that is over.
        m_controller.release()->deleteLater();
    });
}

AddExclusionRuleWindowRequests::~AddExclusionRuleWindowRequests() = default;

// The registered function captures this object, which therefore has to live as long as the router
// may call it. Only the item's ID data is passed on from the request.
void AddExclusionRuleWindowRequests::install(WindowRouter& router)
{
    router.registerWindow(WindowViewModel::WindowType::Kind::addExclusionRule,
                          [this](const WindowViewModel::WindowType& request) { showAddExclusionRule(request.item); });
}

// Opens the window for the item named by the ID data. Data that yields no ID, an ID of another
// entity and an item that no longer exists all leave the object null, which ends in a warning and
// no window.
void AddExclusionRuleWindowRequests::showAddExclusionRule(const QByteArray& item)
{
    platform::ObjectPtr object;
    if (auto* coordinator = m_context->persistentStoreCoordinator()) {
        if (const auto id = managedObjectID(*coordinator, item); id && id->entityName() == PasteItem::entityName) {
            try {
                // Throws when the item cannot be fetched; the empty handler leaves the object null
                // for the check below.
                object = m_context->existingObject(*id);
            } catch (const std::exception&) {
            }
        }
    }
    if (!object) {
        qCWarning(lcAddExclusionRule) << "No item to make exclusion rules from";
        return;
    }
    // An open window is reused and filled with the new item, so there is at most one at a time.
    // Without a content store given at construction, the shared one is used.
    if (!m_controller)
        m_controller = std::make_unique<AddExclusionRuleWindowController>(
            m_windowViewModel, m_context, m_contentStore ? *m_contentStore : ContentExcludeRuleStore::shared());
    // Configured before it is shown, so that a new window does not appear empty and a reused one
    // does not come forward with the earlier item.
    m_controller->configure(object);
    m_controller->showWindow();
}
