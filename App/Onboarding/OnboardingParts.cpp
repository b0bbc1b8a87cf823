/*
 * Builds the shared pieces of the onboarding screens: styled labels, a button with a spinner, a
 * text field, an error line, a fact card and the base of a screen. A screen stacks its parts from
 * top to bottom in the order of its add calls and then calls follow(). From then on each change of
 * the controller updates the error line and calls refresh(), and each change of the model calls
 * refresh(). Widgets are made without a parent and belong to the screen once its layout takes them
 * in.
 */
#include "Onboarding/OnboardingParts.h"

#include <QEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

#include "Brand/BrandFont.h"
#include "Brand/Symbols.h"
#include "Motion/AppClock.h"
#include "Motion/Motion.h"

namespace hc::app {

namespace OnboardingText {

namespace {
// As many lines as the width needs, and never more height than that.
Label* wrapping(Label* label) {
    label->setWordWrap(true);
    // Fixed stops the layout from stretching the label, and height-for-width lets its height
    // follow the number of wrapped lines.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    label->setSizePolicy(policy);
    return label;
}
}  // namespace

Label* stepLabel(int number) {
    return new Label(QStringLiteral("Step %1 of 3").arg(number), BrandFont::system(12),
                     Label::Tone::secondary);
}

Label* title(const QString& text) {
    return wrapping(new Label(text, BrandFont::archivo(28, 120, 700), Label::Tone::primary));
}

Label* lede(const QString& text) {
    return wrapping(new Label(text, BrandFont::system(14), Label::Tone::secondary));
}

Label* fieldLabel(const QString& text) {
    return new Label(text, BrandFont::system(12.5, QFont::DemiBold), Label::Tone::primary);
}

Label* note(const QString& text, double size) {
    return wrapping(new Label(text, BrandFont::system(size), Label::Tone::secondary));
}

QFont monospaced(double size, QFont::Weight weight) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // The family comes from the system's fixed-width font, but the size is taken from BrandFont,
    // so it matches normal text made with the same number.
    font.setPointSizeF(BrandFont::system(size).pointSizeF());
    font.setWeight(weight);
    return font;
}

}  // namespace OnboardingText

// ---- BusyButton ----

namespace {
// A symbol name the brand's set does not draw: the button keeps room for a
// symbol before its label, and the spinner draws itself there.
const QString spinnerSlot = QStringLiteral("progress.spinner");
}  // namespace

BusyButton::BusyButton(const QString& text, QWidget* parent)
    : PrimaryButton(text, true, parent),
      spinner_(new Spinner(QColor(Qt::white), BrandFont::pixels(labelFont()), this)) {
    spinner_->hide();
}

void BusyButton::setBusy(bool busy) {
    if (busy == this->busy()) return;
    // The empty slot makes the button lay out its label as if it had a symbol, and the spinner is
    // then moved over that room. Without it the spinner would cover the text.
    setSymbol(busy ? spinnerSlot : QString());
    spinner_->setVisible(busy);
    // Done here as well as on resize, because the button's size may stay the same when busy
    // changes. The label now needs a different width, so the layout is told too.
    placeSpinner();
    updateGeometry();
}

void BusyButton::placeSpinner() {
    // Where the button draws its symbol: the start of its centred content.
    const double side = spinner_->width();
    // The 6 is the gap between symbol and label. With a spinner of 12, a label of 100 and a button
    // 200 wide, the content is 118 and the spinner starts at 41.
    const double content = side + 6 + QFontMetricsF(labelFont()).horizontalAdvance(text());
    spinner_->move(qRound((width() - content) / 2), qRound((height() - side) / 2));
}

void BusyButton::resizeEvent(QResizeEvent* event) {
    PrimaryButton::resizeEvent(event);
    placeSpinner();
}

// ---- SubmitField ----

SubmitField::SubmitField(const QString& placeholder, const QFont& font, QWidget* parent)
    : QLineEdit(parent) {
    setPlaceholderText(placeholder);
    setFont(font);
    // A large control: at least 30 high.
    setMinimumHeight(30);
}

void SubmitField::sync(const QString& text) {
    // Setting equal text would still move the cursor to the end and drop the selection, which
    // would disturb the user when their own typing comes back from the controller.
    if (this->text() != text) setText(text);
}

void SubmitField::keyPressEvent(QKeyEvent* event) {
    // Key_Enter is the one on the keypad. The event stops here, so a default button in the window
    // doesn't react as well, and QLineEdit's own returnPressed isn't sent.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        emit submitted();
        event->accept();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

// ---- ErrorLine ----

namespace {
constexpr double errorFontSize = 12.5;
constexpr int errorSymbolGap = 6;
}  // namespace

ErrorLine::ErrorLine(QWidget* parent)
    : QWidget(parent),
      label_(new Label({}, BrandFont::system(errorFontSize), Label::Tone::orange)) {
    label_->setWordWrap(true);
    auto* layout = new QHBoxLayout(this);
    // Leaves room on the left for the symbol that paintEvent() draws: 12.5 rounded up is 13, plus
    // the gap of 6 makes 19.
    layout->setContentsMargins(int(std::ceil(errorFontSize)) + errorSymbolGap, 0, 0, 0);
    layout->addWidget(label_);
    hide();
}

void ErrorLine::setError(const std::optional<std::string>& error) {
    label_->setText(error ? QString::fromStdString(*error) : QString());
    setVisible(error.has_value());
}

QString ErrorLine::text() const {
    // Asks whether the line is shown within its parent, so the text is also reported while the
    // window itself isn't on screen yet.
    return isVisibleTo(parentWidget()) ? label_->text() : QString();
}

void ErrorLine::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The symbol sits on the first line of the text.
    const double side = errorFontSize;
    const double lineHeight = QFontMetricsF(label_->font()).height();
    // Centres the symbol on one line's height, not on the whole label, so it stays at the top when
    // the text wraps. With a line height of 17 it starts 2.25 below the label's top.
    const QRectF box(0, label_->y() + (lineHeight - side) / 2, side, side);
    Symbols::paint(painter, QStringLiteral("exclamationmark.triangle.fill"), box, label_->color());
}

// ---- fact card ----

CardFrame* factCard(const QString& value, const QString& caption) {
    // Returned without a parent; whoever adds it to a layout takes it over.
    auto* card = new CardFrame;
    auto* stack = new QVBoxLayout(card);
    stack->setContentsMargins(12, 12, 12, 12);
    stack->setSpacing(3);
    stack->addWidget(new Label(value, BrandFont::archivo(16, 112, 700), Label::Tone::primary));
    stack->addWidget(OnboardingText::note(caption, 11.5));
    return card;
}

// ---- OnboardingScreen ----

OnboardingScreen::OnboardingScreen(OnboardingController& controller, QWidget* parent)
    : QWidget(parent), c_(controller), stack_(new QVBoxLayout(this)) {
    stack_->setContentsMargins(0, 0, 0, 0);
    stack_->setSpacing(0);
}

OnboardingScreen::Heading OnboardingScreen::addHeading(int step, const QString& title,
                                                       const QString& lede) {
    // A step of 0 or less leaves out the "Step n of 3" label, but the spacing below is added
    // either way.
    if (step > 0) stack_->addWidget(OnboardingText::stepLabel(step));
    const Heading heading{OnboardingText::title(title), OnboardingText::lede(lede)};
    stack_->addSpacing(6);
    stack_->addWidget(heading.title);
    stack_->addSpacing(8);
    stack_->addWidget(heading.lede);
    return heading;
}

ErrorLine* OnboardingScreen::addErrorLine() {
    // Kept in a member so that follow() can feed it. The line is hidden without an error, while
    // the spacing of 10 under it stays.
    errorLine_ = new ErrorLine;
    stack_->addWidget(errorLine_);
    stack_->addSpacing(10);
    return errorLine_;
}

void OnboardingScreen::addButtonRow(QWidget* leading, QWidget* trailing) {
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    if (leading) row->addWidget(leading, 0, Qt::AlignVCenter);
    // The stretch pushes the two widgets to opposite ends. Either may be null, and the other still
    // keeps its side.
    row->addStretch(1);
    if (trailing) row->addWidget(trailing, 0, Qt::AlignVCenter);
    stack_->addLayout(row);
}

// Call it once, after the screen's widgets exist: it runs refresh() straight away, and a second
// call would connect everything twice. The connections end with the screen, as it is their
// receiver.
void OnboardingScreen::follow() {
    connect(&c_, &OnboardingController::changed, this, [this] {
        if (errorLine_) errorLine_->setError(c_.error());
        refresh();
    });
    connect(&model(), &AppModel::changed, this, &OnboardingScreen::refresh);
    // Changes made before the connections existed sent their signals to nobody here, so the
    // present state is shown by hand once.
    if (errorLine_) errorLine_->setError(c_.error());
    refresh();
}

}  // namespace hc::app
