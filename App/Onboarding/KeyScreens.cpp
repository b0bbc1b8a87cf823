// The two screens of step 2: the new recovery key, and unlocking with one.

#include <QHBoxLayout>

#include "Brand/BrandFont.h"
#include "Brand/KeyFormat.h"
#include "Onboarding/OnboardingScreens.h"

namespace hc::app {

using OnboardingText::fieldLabel;
using OnboardingText::note;

namespace {

constexpr double keyFontSize = 19;
constexpr double keyLineSpacing = 6;

// The key on its two lines, centred, with the extra space between them.
QString keyMarkup(const QString& key) {
    // Escapes first and adds the break tags afterwards; the other way round the tags would show as
    // text.
    QString lines = KeyFormat::twoLines(key).toHtmlEscaped();
    lines.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    // line-distance adds the given pixels between lines instead of setting the whole line height.
    // The key goes in last, so arg() never scans it for place markers.
    return QStringLiteral(
               "<p align=\"center\" style=\"-qt-line-height-type:line-distance; "
               "line-height:%1px\">%2</p>")
        .arg(keyLineSpacing)
        .arg(lines);
}

}  // namespace

// ---- recovery key ----

RecoveryKeyScreen::RecoveryKeyScreen(OnboardingController& controller, QWidget* parent)
    : OnboardingScreen(controller, parent) {
    // Builds the widgets once and leaves their changing state to refresh(). The buttons and the
    // tick box only call the controller; what they show afterwards is read back from the
    // controller and the model.
    addHeading(
        2, QStringLiteral("Save your recovery key."),
        QStringLiteral(
            "Files are encrypted on this computer before they upload. If you lose this computer or "
            "sign in somewhere new, this key is the only way back to your files. We can't reset "
            "it."));
    stack_->addSpacing(20);

    keyBox_ = new CardFrame;
    auto* inBox = new QVBoxLayout(keyBox_);
    inBox->setContentsMargins(0, 18, 0, 18);
    QFont font = OnboardingText::monospaced(keyFontSize, QFont::DemiBold);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 1);
    key_ = new QLabel;
    key_->setFont(font);
    // Set outright, since keyMarkup returns HTML that must not be shown literally.
    key_->setTextFormat(Qt::RichText);
    key_->setAlignment(Qt::AlignCenter);
    key_->setWordWrap(true);
    key_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    inBox->addWidget(key_);
    stack_->addWidget(keyBox_);

    // Shares the place of keyBox_: refresh() shows exactly one of the two, depending on whether
    // the key exists yet.
    making_ = new QWidget;
    auto* makingRow = new QHBoxLayout(making_);
    makingRow->setContentsMargins(0, 24, 0, 24);
    makingRow->addStretch(1);
    makingRow->addWidget(new Spinner);
    makingRow->addWidget(new Label(QStringLiteral("Making your key…"), BrandFont::system(13),
                                   Label::Tone::secondary));
    makingRow->addStretch(1);
    stack_->addWidget(making_);

    stack_->addSpacing(12);
    auto* actions = new QHBoxLayout;
    actions->setSpacing(8);
    save_ = new QuietButton(QStringLiteral("Save PDF"));
    save_->setSymbol(QStringLiteral("doc.richtext"));
    connect(save_, &QAbstractButton::clicked, this, [this] { c_.saveKeyPDF(); });
    print_ = new QuietButton(QStringLiteral("Print"));
    print_->setSymbol(QStringLiteral("printer"));
    connect(print_, &QAbstractButton::clicked, this, [this] { c_.printKey(); });
    copy_ = new QuietButton(QStringLiteral("Copy"));
    copy_->setSymbol(QStringLiteral("doc.on.doc"));
    connect(copy_, &QAbstractButton::clicked, this, [this] { c_.copyKey(); });
    actions->addWidget(save_);
    actions->addWidget(print_);
    actions->addWidget(copy_);
    actions->addStretch(1);
    stack_->addLayout(actions);
    stack_->addSpacing(10);
    stack_->addWidget(note(QStringLiteral("Tip: store it in a password manager or print it. Copied "
                                          "keys clear from the clipboard after two minutes."),
                           11.5));
    stack_->addStretch(1);
    addErrorLine();

    saved_ = new QCheckBox(QStringLiteral("I saved my key somewhere safe"));
    saved_->setFont(BrandFont::system(13));
    connect(saved_, &QCheckBox::toggled, this, [this](bool on) { c_.setSavedKey(on); });
    stack_->addWidget(saved_, 0, Qt::AlignLeft);
    stack_->addSpacing(12);
    continue_ = new PrimaryButton(QStringLiteral("Continue"), true);
    connect(continue_, &QAbstractButton::clicked, this, [this] { c_.finishRecoveryKey(); });
    stack_->addWidget(continue_, 0, Qt::AlignRight);
    default_ = continue_;
    // Comes after the last widget is made, because refresh() uses them through member pointers.
    follow();
}

void RecoveryKeyScreen::refresh() {
    const std::optional<std::string>& key = model().pendingRecoveryKey();
    keyBox_->setVisible(key.has_value());
    making_->setVisible(!key);
    // Emptied when there is no key, so the hidden label doesn't go on holding an old one.
    key_->setText(key ? keyMarkup(QString::fromStdString(*key)) : QString());
    // Saving, printing and copying need a key to work on.
    for (QuietButton* button : {save_, print_, copy_}) button->setEnabled(key.has_value());
    // Text and symbol are set on every pass, so the button goes back to "Copy" once copied() turns
    // false.
    copy_->setText(c_.copied() ? QStringLiteral("Copied") : QStringLiteral("Copy"));
    copy_->setSymbol(c_.copied() ? QStringLiteral("checkmark") : QStringLiteral("doc.on.doc"));
    // setChecked emits toggled, which calls setSavedKey with the value the controller already
    // holds. The comparison leaves the box alone when both agree, as after the user's own click.
    if (saved_->isChecked() != c_.savedKey()) saved_->setChecked(c_.savedKey());
    continue_->setEnabled(c_.savedKey());
}

// ---- unlock ----

int UnlockScreen::keyCharacters(const QString& text) {
    // Counts letters and digits only, so separators don't matter: "ab12-CD34" gives 8. Working on
    // UCS-4 counts a character outside the basic plane once, not as two surrogates. This measures
    // length and doesn't check that the characters can occur in a key.
    int count = 0;
    for (char32_t u : text.toUcs4()) {
        if (QChar::isLetterOrNumber(u)) ++count;
    }
    return count;
}

UnlockScreen::UnlockScreen(OnboardingController& controller, QWidget* parent)
    : OnboardingScreen(controller, parent) {
    addHeading(2, QStringLiteral("Unlock your files on this computer."),
               QStringLiteral("Your files are encrypted with a key only you have. "
                              "Enter your recovery key once and this computer can "
                              "open them."));
    stack_->addSpacing(22);
    auto* fields = new QVBoxLayout;
    fields->setSpacing(6);
    fields->addWidget(fieldLabel(QStringLiteral("Recovery key")));
    field_ = new SubmitField(QStringLiteral("XXXX-XXXX-XXXX-XXXX-XXXX-XXXX-XXXX-XXXX"),
                             OnboardingText::monospaced(15, QFont::Normal));
    // textEdited fires for the user's typing but not for setText, so text set from code isn't
    // reported back as input. The controller holds the input, and refresh() takes it from there.
    connect(field_, &QLineEdit::textEdited, this,
            [this](const QString& text) { c_.setRecoveryInput(text.toStdString()); });
    // Submitting the field and clicking Unlock take the same path.
    connect(field_, &SubmitField::submitted, this, [this] { c_.unlock(); });
    fields->addWidget(field_);
    fields->addWidget(note(
        QStringLiteral("Letters are not case sensitive. O and 0 are treated the same."), 11.5));
    stack_->addLayout(fields);
    stack_->addStretch(1);
    addErrorLine();

    signOut_ = new QuietButton(QStringLiteral("Sign Out"), true);
    connect(signOut_, &QAbstractButton::clicked, this, [this] { c_.signOut(); });
    unlock_ = new BusyButton(QStringLiteral("Unlock"));
    connect(unlock_, &QAbstractButton::clicked, this, [this] { c_.unlock(); });
    addButtonRow(signOut_, unlock_);
    default_ = unlock_;
    field_->setFocus();
    follow();
}

void UnlockScreen::refresh() {
    field_->sync(QString::fromStdString(c_.recoveryInput()));
    unlock_->setBusy(c_.busy());
    // Needs at least keyLength letters and digits, not exactly that many, and no attempt under
    // way. Only the length is tested here, so an enabled button doesn't mean the key is right.
    unlock_->setEnabled(!c_.busy() &&
                        keyCharacters(QString::fromStdString(c_.recoveryInput())) >= keyLength);
}

}  // namespace hc::app
