/*
 * Builds two widgets over a telemetry settings model: a settings section that mirrors the model
 * live, and a first-run card that collects draft choices and hands them over in one go. In the
 * section a toggle writes to the model, the model's signals lead back to update(), and update()
 * sets the toggles with their signals blocked, so the circle ends there. In the card the toggles
 * change only the draft flags until a button runs complete(), which tells the model first and the
 * host's callback second. Both widgets hold the model through a QPointer, so it may be deleted
 * before they are.
 */
#include "DiagnosticsKitUI/TelemetryPrivacyViews.h"

#include "Platform/Concurrency/Executor.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStyle>
#include <QVBoxLayout>

namespace {

// Buttons, check boxes and group titles read "&" as a mnemonic.
QString shown(QString text) { return text.replace(QLatin1Char('&'), QStringLiteral("&&")); }

// The widget's own text colour at 60 % opacity. The alpha is set, not multiplied, so one already
// in the palette is replaced.
QColor secondaryColour(const QWidget* widget)
{
    QColor colour = widget->palette().color(QPalette::WindowText);
    colour.setAlphaF(0.6);
    return colour;
}

// Caption size in the secondary colour, wrapping.
QLabel* captionLabel(const QString& text, const char* name)
{
    // Has no parent yet; the layout a caller adds it to supplies one.
    auto* label = new QLabel(text);
    label->setObjectName(QString::fromLatin1(name));
    label->setWordWrap(true);
    QFont font = label->font();
    // Relative to the label's default font: 10 pt becomes 8.5 pt.
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, secondaryColour(label));
    label->setPalette(palette);
    return label;
}

// Where a check box's title starts.
int titleIndent(const QCheckBox* box)
{
    // A check box is drawn as indicator, gap, text, so the text starts at the sum of the first
    // two: 16 px and 6 px would give 22.
    return box->style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, box) +
        box->style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, box);
}

// A check box titled `title` above its caption-size subtitle, the subtitle
// lined up with the title.
QCheckBox* addToggle(QVBoxLayout* column, const QString& title, const QString& subtitle, const char* name)
{
    auto* box = new QCheckBox(shown(title));
    box->setObjectName(QString::fromLatin1(name));
    // The caption is a separate label, so this ties its text to the box for assistive tools.
    box->setAccessibleDescription(subtitle);
    column->addWidget(box);
    // "analyticsToggle" gives "analyticsToggleSubtitle". The temporary byte array lives until
    // captionLabel() returns, and the name has been copied by then. The subtitle skips shown()
    // because a QLabel without a buddy draws "&" as it stands.
    QLabel* caption = captionLabel(subtitle, (QByteArray(name) + "Subtitle").constData());
    caption->setContentsMargins(titleIndent(box), 0, 0, 0);
    column->addWidget(caption);
    column->addSpacing(2);
    return box;
}

// A label column (title above a secondary line) with content to its right.
QWidget* labelledRow(const QString& title, QLabel* below, const char* name, QHBoxLayout** content)
{
    // Returned without a parent, so the caller must put it in a layout. The row owns all that is
    // built here, `below` included; `content` receives a layout to fill, not to delete.
    auto* row = new QWidget;
    row->setObjectName(QString::fromLatin1(name));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* labels = new QVBoxLayout;
    labels->setSpacing(2);
    labels->addWidget(new QLabel(title));
    labels->addWidget(below);
    // Stretch 1 against the buttons' 0 gives spare width to the labels and keeps the buttons at
    // the right edge.
    layout->addLayout(labels, 1);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    layout->addLayout(buttons);
    layout->setAlignment(buttons, Qt::AlignVCenter);
    *content = buttons;
    return row;
}

QPushButton* button(const QString& title, const char* name, QHBoxLayout* row)
{
    auto* b = new QPushButton(shown(title));
    b->setObjectName(QString::fromLatin1(name));
    // Push buttons in a QDialog are auto-default, which lets Enter press them; these opt out.
    b->setAutoDefault(false);
    row->addWidget(b);
    return b;
}

} // namespace

// Builds the controls once; later only their state changes, in update(). `viewModel` must not be
// null, as it is dereferenced unchecked. The copy and the callbacks are moved into members, so the
// body has to read the members and not the emptied parameters.
TelemetryPrivacySection::TelemetryPrivacySection(TelemetrySettingsViewModel* viewModel, TelemetryPrivacyCopy copy,
                                                 std::function<void()> onExport, std::function<void()> onReveal,
                                                 std::function<void()> onClear, QWidget* parent)
    : QWidget(parent)
    , m_viewModel(viewModel)
    , m_copy(std::move(copy))
    , m_onExport(std::move(onExport))
    , m_onReveal(std::move(onReveal))
    , m_onClear(std::move(onClear))
{
    setObjectName(QStringLiteral("telemetryPrivacySection"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);

    // Without back ends the group, both toggles and the hint stay null, and update() skips them by
    // testing the toggles.
    if (viewModel->hasAnyBackend()) {
        m_remoteGroup = new QGroupBox(shown(m_copy.remoteSectionTitle));
        m_remoteGroup->setObjectName(QStringLiteral("remoteGroup"));
        auto* column = new QVBoxLayout(m_remoteGroup);
        if (viewModel->hasCrashBackend()) {
            m_crashToggle = addToggle(column, m_copy.crashReportingTitle, m_copy.crashReportingSubtitle,
                                      "crashReportingToggle");
            // Created together with the toggle, so update() needs to test only m_crashToggle
            // before using both.
            m_relaunchHint = captionLabel(m_copy.relaunchHint, "relaunchHint");
            m_relaunchHint->setContentsMargins(titleIndent(m_crashToggle), 0, 0, 0);
            column->addWidget(m_relaunchHint);
            // toggled also fires for setChecked(), not just for clicks, which is why update()
            // blocks it. The model is tested at each call because it can go away while the section
            // is still on screen.
            connect(m_crashToggle, &QCheckBox::toggled, this, [this](bool on) {
                if (m_viewModel)
                    m_viewModel->setCrashReportingEnabled(on);
            });
        }
        if (viewModel->hasAnalyticsBackend()) {
            m_analyticsToggle = addToggle(column, m_copy.analyticsTitle, m_copy.analyticsSubtitle, "analyticsToggle");
            connect(m_analyticsToggle, &QCheckBox::toggled, this, [this](bool on) {
                if (m_viewModel)
                    m_viewModel->setAnalyticsEnabled(on);
            });
        }
        column->addWidget(captionLabel(m_copy.remoteSectionFooter, "remoteFooter"));
        layout->addWidget(m_remoteGroup);
    }

    m_localGroup = new QGroupBox(shown(m_copy.localDiagnosticsTitle));
    m_localGroup->setObjectName(QStringLiteral("localGroup"));
    auto* local = new QVBoxLayout(m_localGroup);
    m_summary = captionLabel(QString(), "summaryLabel");
    QHBoxLayout* journalButtons = nullptr;
    local->addWidget(labelledRow(m_copy.diagnosticJournalTitle, m_summary, "journalRow", &journalButtons));
    // An empty std::function tests false and would throw if called, so each button is made only
    // when its callback is set.
    if (m_onReveal) {
        m_reveal = button(m_copy.revealButtonTitle, "revealButton", journalButtons);
        connect(m_reveal, &QPushButton::clicked, this, [this] { m_onReveal(); });
    }
    if (m_onExport) {
        m_export = button(m_copy.exportButtonTitle, "exportButton", journalButtons);
        connect(m_export, &QPushButton::clicked, this, [this] { m_onExport(); });
    }
    if (m_onClear) {
        QHBoxLayout* clearButtons = nullptr;
        m_clearRow = labelledRow(m_copy.clearLocalLogsTitle, captionLabel(m_copy.clearLocalLogsSubtitle, "clearSubtitle"),
                                 "clearRow", &clearButtons);
        m_clear = button(m_copy.clearButtonTitle, "clearButton", clearButtons);
        // Destructive: drawn in red while it can be pressed.
        m_clear->setProperty("destructive", true);
        QPalette palette = m_clear->palette();
        // The Disabled group is left out, so the button loses the red when update() disables it.
        for (const auto group : {QPalette::Active, QPalette::Inactive})
            palette.setColor(group, QPalette::ButtonText, QColor(0xc0, 0x1c, 0x28));
        m_clear->setPalette(palette);
        connect(m_clear, &QPushButton::clicked, this, [this] { m_onClear(); });
        local->addWidget(m_clearRow);
    }
    local->addWidget(captionLabel(m_copy.localDiagnosticsFooter, "localFooter"));
    layout->addWidget(m_localGroup);
    layout->addStretch();

    // These three signals share one type, each carrying a bool, so they fit in one list;
    // localStorageSummaryChanged has no argument and is connected by itself. The bool is dropped,
    // as update() reads the whole state again.
    for (auto signal : {&TelemetrySettingsViewModel::isCrashReportingEnabledChanged,
                        &TelemetrySettingsViewModel::isAnalyticsEnabledChanged,
                        &TelemetrySettingsViewModel::relaunchRecommendedForCrashReportingChanged})
        connect(viewModel, signal, this, &TelemetryPrivacySection::update);
    connect(viewModel, &TelemetrySettingsViewModel::localStorageSummaryChanged, this, &TelemetryPrivacySection::update);
    // The signals report later writes only, so the first state is fetched by hand.
    update();
}

// The refresh task captures the model and not the section, so it holds no pointer to this widget
// that could dangle.
TelemetryPrivacySection::~TelemetryPrivacySection() { m_refreshTask.cancel(); }

// Copies the model's state into the controls. It hides QWidget::update(), so calling it in this
// class does not ask for a repaint. It can run at any time and repeatedly, as it writes nothing
// back to the model.
void TelemetryPrivacySection::update()
{
    if (!m_viewModel)
        return;
    if (m_crashToggle) {
        // Without the blocker a model change to off would make setChecked(false) emit toggled, and
        // the handler would store the same value again and start another coordinator sync.
        const QSignalBlocker blocker(m_crashToggle);
        m_crashToggle->setChecked(m_viewModel->isCrashReportingEnabled());
        // The hint needs both: with reporting off it stays hidden even if a relaunch is
        // recommended.
        m_relaunchHint->setVisible(m_viewModel->isCrashReportingEnabled() &&
                                   m_viewModel->relaunchRecommendedForCrashReporting());
    }
    if (m_analyticsToggle) {
        const QSignalBlocker blocker(m_analyticsToggle);
        m_analyticsToggle->setChecked(m_viewModel->isAnalyticsEnabled());
    }
    m_summary->setText(m_copy.storageSummaryText(m_viewModel->localStorageSummary()));
    // The summary is absent until a refresh has read it, so Clear starts out disabled.
    if (m_clear)
        m_clear->setEnabled(m_viewModel->hasLocalDiagnostics());
}

// Starts a new refresh at each show, after cancelling the one from an earlier show. The results
// arrive through the model's signals and update(), not through this task.
void TelemetryPrivacySection::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    m_refreshTask.cancel();
    const QPointer<TelemetrySettingsViewModel> model(m_viewModel);
    m_refreshTask = platform::spawn(platform::mainExecutor(), platform::TaskContext(),
                                    [model](const platform::TaskContext& context) -> QCoro::Task<void> {
                                        // The task may start after the model was deleted or the
                                        // section hidden again; in either case nothing is read.
                                        if (!model || context.isCancelled())
                                            co_return;
                                        auto refreshing = model->refresh();
                                        co_await refreshing;
                                    });
}

// Cancelling stops a refresh that has not begun. One under way gets no context from the task, and
// what it writes goes to the model, not to this widget.
void TelemetryPrivacySection::hideEvent(QHideEvent* event)
{
    m_refreshTask.cancel();
    QWidget::hideEvent(event);
}

// The drafts are copied from the model once, and later model changes do not reach them.
// `viewModel` must not be null. Without back ends the body returns early, leaving the child
// pointers null; m_title and m_main then tell paintEvent() and updateMainButton() that there is
// nothing to do.
TelemetryOnboardingCard::TelemetryOnboardingCard(TelemetrySettingsViewModel* viewModel, TelemetryPrivacyCopy copy,
                                                 TelemetryOnboardingCardStyle style, std::function<void()> onComplete,
                                                 QWidget* parent)
    : QWidget(parent)
    , m_viewModel(viewModel)
    , m_copy(std::move(copy))
    , m_style(style)
    , m_onComplete(std::move(onComplete))
    , m_draftCrashReporting(viewModel->isCrashReportingEnabled())
    , m_draftAnalytics(viewModel->isAnalyticsEnabled())
{
    setObjectName(QStringLiteral("telemetryOnboardingCard"));
    if (!viewModel->hasAnyBackend())
        return;
    auto* column = new QVBoxLayout(this);
    column->setSpacing(12);
    const int inset = style == TelemetryOnboardingCardStyle::standalone ? standaloneInset : 0;
    column->setContentsMargins(inset, inset, inset, inset);

    m_title = new QLabel(m_copy.onboardingTitle);
    m_title->setObjectName(QStringLiteral("onboardingTitle"));
    QFont headline = m_title->font();
    headline.setBold(true);
    // A 10 pt label font becomes 11 pt.
    headline.setPointSizeF(headline.pointSizeF() * 1.1);
    m_title->setFont(headline);
    column->addWidget(m_title);
    auto* message = new QLabel(m_copy.onboardingMessage);
    message->setObjectName(QStringLiteral("onboardingMessage"));
    message->setWordWrap(true);
    QPalette palette = message->palette();
    palette.setColor(QPalette::WindowText, secondaryColour(message));
    message->setPalette(palette);
    column->addWidget(message);

    auto* toggles = new QVBoxLayout;
    toggles->setSpacing(0);
    if (viewModel->hasCrashBackend()) {
        m_crashToggle = addToggle(toggles, m_copy.crashReportingTitle, m_copy.crashReportingSubtitle,
                                  "crashReportingToggle");
        // Set before the connection is made, so the starting value does not count as a user's
        // change.
        m_crashToggle->setChecked(m_draftCrashReporting);
        connect(m_crashToggle, &QCheckBox::toggled, this, [this](bool on) {
            m_draftCrashReporting = on;
            updateMainButton();
        });
    }
    if (viewModel->hasAnalyticsBackend()) {
        m_analyticsToggle = addToggle(toggles, m_copy.analyticsTitle, m_copy.analyticsSubtitle, "analyticsToggle");
        m_analyticsToggle->setChecked(m_draftAnalytics);
        connect(m_analyticsToggle, &QCheckBox::toggled, this, [this](bool on) {
            m_draftAnalytics = on;
            updateMainButton();
        });
    }
    // The toggles were added to a layout without a widget; joining it to the card's column makes
    // them children of the card.
    column->addLayout(toggles);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    m_keepOff = new QPushButton(shown(m_copy.keepOffButtonTitle));
    m_keepOff->setObjectName(QStringLiteral("keepOffButton"));
    m_keepOff->setAutoDefault(false);
    buttons->addWidget(m_keepOff);
    buttons->addStretch();
    m_main = new QPushButton;
    m_main->setObjectName(QStringLiteral("mainButton"));
    m_main->setDefault(true);
    buttons->addWidget(m_main);
    column->addLayout(buttons);
    // Declining is an answer too: it goes through complete() with nothing granted, whatever the
    // toggles show.
    connect(m_keepOff, &QPushButton::clicked, this, [this] { complete(TelemetryConsent::none); });
    connect(m_main, &QPushButton::clicked, this, [this] {
        if (!m_viewModel)
            return;
        // With no toggle on, the button carries an enable title and grants all that is available.
        // With both back ends and both drafts off, one press turns both on.
        if (!hasDraftSelection()) {
            complete(m_viewModel->availableConsent());
            return;
        }
        TelemetryConsent choice;
        // A draft can be on without a toggle, when the stored consent was on but the back end is
        // missing; the test for the back end drops it.
        choice.setCrashReportingEnabled(m_viewModel->hasCrashBackend() && m_draftCrashReporting);
        choice.setAnalyticsEnabled(m_viewModel->hasAnalyticsBackend() && m_draftAnalytics);
        complete(choice);
    });
    updateMainButton();
}

// Also false once the model is gone, since the back ends can then no longer be asked.
bool TelemetryOnboardingCard::hasDraftSelection() const
{
    if (!m_viewModel)
        return false;
    return (m_draftCrashReporting && m_viewModel->hasCrashBackend()) ||
        (m_draftAnalytics && m_viewModel->hasAnalyticsBackend());
}

// Keeps the title in step with what the click handler will do, so both must go on using
// hasDraftSelection(). Crash on and analytics off gives the save title; both off gives the
// enable-all title with two back ends and the single one otherwise.
void TelemetryOnboardingCard::updateMainButton()
{
    if (!m_main || !m_viewModel)
        return;
    QString title = m_copy.saveChoicesButtonTitle;
    if (!hasDraftSelection())
        title = m_viewModel->hasCrashBackend() && m_viewModel->hasAnalyticsBackend() ? m_copy.enableAllButtonTitle
                                                                                      : m_copy.enableSingleButtonTitle;
    m_main->setText(shown(title));
}

// The model goes first, so the consent is stored before the host's callback runs. The callback
// runs even when the model is gone, so "keep off" still closes the prompt for the host.
void TelemetryOnboardingCard::complete(TelemetryConsent choice)
{
    if (m_viewModel)
        m_viewModel->applyOnboardingChoices(choice);
    if (m_onComplete)
        m_onComplete();
}

// Children are painted after their parent, so the panel lies behind the labels and buttons.
// Outside the rounded corners nothing is filled.
void TelemetryOnboardingCard::paintEvent(QPaintEvent* event)
{
    QWidget::paintEvent(event);
    if (m_style != TelemetryOnboardingCardStyle::standalone || !m_title)
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath panel;
    panel.addRoundedRect(QRectF(rect()), cornerRadius, cornerRadius);
    painter.fillPath(panel, palette().color(QPalette::Window));
}
