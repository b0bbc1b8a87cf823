// The welcome screen, and the two sign-in screens that follow it: waiting
// for the browser, and the e-mailed code.

#include <QHBoxLayout>
#include <QPainter>

#include "Brand/AppIconView.h"
#include "Brand/BrandFont.h"
#include "Onboarding/OnboardingScreens.h"

namespace hc::app {

using OnboardingText::fieldLabel;
using OnboardingText::note;

// ---- welcome ----

WelcomeScreen::WelcomeScreen(OnboardingController& controller, QWidget* parent)
    : OnboardingScreen(controller, parent) {
    // Children are added top to bottom, since stack_ is a plain vertical stack; the order of these
    // calls is the order on screen.
    stack_->addWidget(new AppIconView(72), 0, Qt::AlignLeft);
    stack_->addSpacing(22);
    addHeading(
        1, QStringLiteral("An halcyra for your computer."),
        QStringLiteral(
            "Your files live encrypted in the cloud and show up in Files next to File System. They "
            "open when you need them and take no space until then."));
    stack_->addSpacing(22);
    auto* facts = new QHBoxLayout;
    facts->setSpacing(10);
    facts->addWidget(factCard(QStringLiteral("0 bytes"),
                              QStringLiteral("used on your computer until you open a file")),
                     1);
    facts->addWidget(factCard(QStringLiteral("Yours"),
                              QStringLiteral("encrypted before it leaves this computer")),
                     1);
    stack_->addLayout(facts);
    // This stretch and the one after the note have equal weight, so they share the spare height
    // and the grid floats midway between the cards and the error line.
    stack_->addStretch(1);
    // A hundred cells at 10 GB each make 1,000 GB, the terabyte the note below speaks of. Changing
    // the count means changing that text too. The last argument turns false when the model is in
    // snapshot mode.
    grid_ = new RoomGrid(20, RoomGrid::cells(100, 0), 19.4, 3, 3.5, !model().snapshotMode());
    stack_->addWidget(grid_, 0, Qt::AlignLeft);
    stack_->addSpacing(8);
    stack_->addWidget(
        note(QStringLiteral("One square is 10 GB. A terabyte is a hundred of them."), 11.5));
    stack_->addStretch(1);
    addErrorLine();

    signIn_ = new BusyButton(QStringLiteral("Sign In with Browser"));
    signIn_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(signIn_, &QAbstractButton::clicked, this, [this] { c_.signInWithBrowser(); });
    stack_->addWidget(signIn_);
    // Naming the button here lets the view press it on Return. While it is disabled the view still
    // uses up the key but clicks nothing.
    default_ = signIn_;
    stack_->addSpacing(12);

    auto* emailLink = new LinkButton(QStringLiteral("Use an email code instead"));
    connect(emailLink, &QAbstractButton::clicked, this, [this] {
        // The error is cleared first so the code screen doesn't open with a message left from the
        // browser sign-in. The step change goes last: once the view learns of it, it deletes this
        // screen, so nothing after it may use c_.
        c_.setError(std::nullopt);
        c_.setStep(OnboardingStep::code);
    });
    auto* row = new QHBoxLayout;
    row->addWidget(emailLink);
    row->addStretch(1);
    row->addWidget(note(QStringLiteral("Works on Linux"), 11.5));
    stack_->addLayout(row);
    // Must stay last: it runs refresh() at once, which uses signIn_. By now the base is built, so
    // the virtual call reaches this class's refresh().
    follow();
}

// The busy flag both shows the spinner and disables the button, so neither a click nor Return can
// start a second sign-in through it while one runs.
void WelcomeScreen::refresh() {
    signIn_->setBusy(c_.busy());
    signIn_->setEnabled(!c_.busy());
}

// ---- waiting for the browser ----

WaitingScreen::WaitingScreen(OnboardingController& controller, QWidget* parent)
    : OnboardingScreen(controller, parent) {
    addHeading(
        1, QStringLiteral("Finish signing in in your browser."),
        QStringLiteral(
            "We opened a page in your browser. Enter your email there, then the code we send you. "
            "This window moves on by itself."));
    stack_->addSpacing(28);
    auto* waiting = new QHBoxLayout;
    waiting->setSpacing(12);
    waiting->addWidget(new Spinner);
    waiting->addWidget(new Label(QStringLiteral("Waiting for your browser"), BrandFont::system(13),
                                 Label::Tone::secondary));
    waiting->addStretch(1);
    stack_->addLayout(waiting);
    stack_->addStretch(1);
    addErrorLine();

    auto* cancel = new QuietButton(QStringLiteral("Cancel"), true);
    connect(cancel, &QAbstractButton::clicked, this, [this] {
        // The poll is cancelled while this screen still exists; the step change after it lets the
        // view delete the screen.
        c_.cancelPoll();
        c_.setStep(OnboardingStep::welcome);
    });
    auto* again = new QuietButton(QStringLiteral("Open the Page Again"), true);
    connect(again, &QAbstractButton::clicked, this, [this] { c_.openLinkAgain(); });
    addButtonRow(cancel, again);
    // Only a cancel button is named, so Escape works as a click on Cancel. With no default button,
    // the view leaves Return unused on this screen.
    cancel_ = cancel;
    follow();
}

// ---- the e-mailed code ----

namespace {

// The "Server" disclosure: a small triangle, pointing right while closed and
// down while open, and the title in the system font 12, secondary.
class Disclosure : public QAbstractButton {
  public:
    // Being checkable, the button flips its state on each click and emits toggled(bool), which is
    // all its user needs to show or hide what it discloses.
    explicit Disclosure(const QString& text, QWidget* parent = nullptr) : QAbstractButton(parent) {
        setText(text);
        setCheckable(true);
        setFont(BrandFont::system(12));
        setCursor(Qt::PointingHandCursor);
    }
    // The width is the space paintEvent() leaves for the triangle plus the text: with text 40
    // wide, 9 + 5 + 40 = 54. Both must use the same two constants or the title gets cut off.
    QSize sizeHint() const override {
        const QFontMetrics metrics(font());
        return {arrow + gap + metrics.horizontalAdvance(text()), metrics.height()};
    }

  protected:
    // The triangle is centred on the middle of the height. At a height of 16 the closed one has
    // its corners at (2.5, 4), (2.5, 12) and (7.5, 8), the open one at (1, 5.5), (8, 5.5) and
    // (4.5, 10.5). The colour is read from the palette at each paint, so a palette change needs no
    // extra handling.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QColor color = Brand::secondary(palette());
        const double mid = height() / 2.0;
        QPolygonF triangle;
        if (isChecked()) {
            triangle << QPointF(1, mid - 2.5) << QPointF(arrow - 1, mid - 2.5)
                     << QPointF(arrow / 2.0, mid + 2.5);
        } else {
            triangle << QPointF(2.5, mid - 4) << QPointF(2.5, mid + 4) << QPointF(arrow - 1.5, mid);
        }
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawPolygon(triangle);
        painter.setPen(color);
        painter.setFont(font());
        painter.drawText(QRectF(arrow + gap, 0, width() - arrow - gap, height()),
                         Qt::AlignLeft | Qt::AlignVCenter, text());
    }

  private:
    static constexpr int arrow = 9;
    static constexpr int gap = 5;
};

}  // namespace

CodeScreen::CodeScreen(OnboardingController& controller, QWidget* parent)
    : OnboardingScreen(controller, parent) {
    // Both halves share one screen, so the heading and the field label start empty and refresh()
    // fills them in for the half on show.
    const Heading heading = addHeading(1, {}, {});
    title_ = heading.title;
    lede_ = heading.lede;
    stack_->addSpacing(22);

    auto* fields = new QVBoxLayout;
    fields->setSpacing(6);
    fieldLabel_ = fieldLabel({});
    fields->addWidget(fieldLabel_);
    email_ = new SubmitField(QStringLiteral("you@example.com"), BrandFont::system(14));
    // textEdited fires for the user's typing but not for setText(), so when refresh() syncs the
    // field from the controller, the text isn't written back and no loop starts.
    connect(email_, &QLineEdit::textEdited, this,
            [this](const QString& text) { c_.setEmail(text.toStdString()); });
    connect(email_, &SubmitField::submitted, this, [this] { c_.sendCode(); });
    fields->addWidget(email_);
    code_ = new SubmitField(QStringLiteral("123456"), OnboardingText::monospaced(18));
    connect(code_, &QLineEdit::textEdited, this,
            [this](const QString& text) { c_.setCode(text.toStdString()); });
    connect(code_, &SubmitField::submitted, this, [this] { c_.verifyCode(); });
    fields->addWidget(code_);
    devCode_ = note({}, 12);
    fields->addWidget(devCode_);
    stack_->addLayout(fields);

    stack_->addSpacing(16);
    disclosure_ = new Disclosure(QStringLiteral("Server"));
    stack_->addWidget(disclosure_, 0, Qt::AlignLeft);
    server_ =
        new SubmitField(QStringLiteral("http://127.0.0.1:8787/"), OnboardingText::monospaced(12));
    server_->setMinimumHeight(0);
    // Matches the disclosure's unchecked start. toggled fires only on a change, so without this
    // the field would show until the disclosure had been opened and closed.
    server_->setVisible(false);
    connect(server_, &QLineEdit::textEdited, this,
            [this](const QString& text) { c_.setServerURL(text.toStdString()); });
    connect(disclosure_, &QAbstractButton::toggled, server_, &QWidget::setVisible);
    stack_->addSpacing(6);
    stack_->addWidget(server_);
    stack_->addStretch(1);
    addErrorLine();

    auto* back = new QuietButton(QStringLiteral("Back"), true);
    connect(back, &QAbstractButton::clicked, this, [this] {
        c_.setError(std::nullopt);
        // The challenge id alone decides which half shows, so clearing it makes the next visit
        // start at the e-mail half. The address isn't cleared here.
        c_.setChallengeId(std::nullopt);
        c_.setStep(OnboardingStep::welcome);
    });
    sendCode_ = new PrimaryButton(QStringLiteral("Send Code"), true);
    connect(sendCode_, &QAbstractButton::clicked, this, [this] { c_.sendCode(); });
    signIn_ = new PrimaryButton(QStringLiteral("Sign In"), true);
    connect(signIn_, &QAbstractButton::clicked, this, [this] { c_.verifyCode(); });
    // addButtonRow() takes a single trailing widget, so the two buttons share a container.
    // refresh() shows one of them at a time, and a hidden widget takes no room in the layout.
    auto* trailing = new QWidget;
    auto* both = new QHBoxLayout(trailing);
    both->setContentsMargins(0, 0, 0, 0);
    both->addWidget(sendCode_);
    both->addWidget(signIn_);
    addButtonRow(back, trailing);
    follow();
}

// isVisibleTo() asks whether the line would show if this screen did, so the answer is right even
// before the window is on screen.
QString CodeScreen::devCodeText() const {
    return devCode_->isVisibleTo(this) ? devCode_->text() : QString();
}

// Runs on every change of the controller or the model, including each typed character, so it must
// be cheap to repeat and must not disturb the field being edited.
void CodeScreen::refresh() {
    const bool code = codeHalf();
    title_->setText(code ? QStringLiteral("Enter the code we sent.")
                         : QStringLiteral("Sign in with your email."));
    lede_->setText(code ? QStringLiteral("It went to %1. It works for 10 minutes.")
                              .arg(QString::fromStdString(c_.email()))
                        : QStringLiteral("We'll email you a 6-digit code. New here? The same code "
                                         "creates your account."));
    fieldLabel_->setText(code ? QStringLiteral("Code") : QStringLiteral("Email"));
    email_->setVisible(!code);
    code_->setVisible(code);
    // After a keystroke the controller already holds the field's text, so sync() finds it equal
    // and leaves the cursor alone.
    email_->sync(QString::fromStdString(c_.email()));
    code_->sync(QString::fromStdString(c_.code()));
    server_->sync(QString::fromStdString(c_.serverURL()));
    devCode_->setVisible(code && c_.devCode());
    devCode_->setText(c_.devCode() ? QStringLiteral("Local server: your code is %1.")
                                         .arg(QString::fromStdString(*c_.devCode()))
                                   : QString());

    sendCode_->setVisible(!code);
    // Only the presence of an @ is checked: "ann" keeps the button disabled, "ann@" enables it.
    sendCode_->setEnabled(!c_.busy() && c_.email().find('@') != std::string::npos);
    signIn_->setVisible(code);
    // Counts code points, not UTF-8 bytes: "12345" gives 5 and stays disabled, "123456" gives 6
    // and enables the button. Three accented letters of two bytes each count as 3, not 6. Spaces
    // count too.
    signIn_->setEnabled(!c_.busy() && QString::fromStdString(c_.code()).toUcs4().size() >= 6);
    // The default has to follow the half on show, because the view doesn't click a hidden button
    // and Return would then do nothing.
    default_ = code ? static_cast<QAbstractButton*>(signIn_) : sendCode_;
    // Each half starts with the cursor in its field.
    if (shownHalf_ != code) {
        // shownHalf_ starts empty, which differs from both true and false, so the first refresh
        // sets the focus. After that only a switch of halves does, and a refresh while the user
        // types in the server field doesn't pull the cursor away.
        shownHalf_ = code;
        (code ? code_ : email_)->setFocus();
    }
}

}  // namespace hc::app
