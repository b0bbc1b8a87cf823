/*
 * Draws the column in which the user picks a pane and reports the pick. A click only emits
 * paneChosen(); the highlight moves when setSelected() is called. The e-mail and the trash count
 * are pulled from the model by refresh(), which runs once in the constructor and is not connected
 * to the model here, so it has to be called again when they change. The header and the buttons
 * paint themselves from stored values, and their setters ask for a repaint.
 */
#include "Settings/SettingsSidebar.h"

#include <QCoreApplication>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "Brand/BrandFont.h"
#include "Brand/Colors.h"
#include "Brand/Symbols.h"
#include "Model/AppModel.h"

namespace hc::app {

namespace {
// A button's title starts 18 + 9 = 27 after its inner left edge, which is 35 from the button's own
// edge.
constexpr double symbolFrame = 18;
constexpr double labelSpacing = 9;
}  // namespace

// The avatar circle and the account line, painted so that the e-mail can be
// cut in the middle to the width there is.
class AccountHeader : public QWidget {
  public:
    explicit AccountHeader(QWidget* parent) : QWidget(parent) {
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // paintEvent() and lineRect() use these distances as plain numbers and do not read the
        // margins, so a change here needs the same change there and in sizeHint().
        setContentsMargins(8, 4, 8, 14);
    }

    void set(const QString& letter, const QString& text) {
        letter_ = letter;
        text_ = text;
        update();
    }
    const QString& letter() const { return letter_; }
    const QString& text() const { return text_; }

    // 210 - 24 = 186 wide, the sidebar less its padding of 12 on both sides, and 50 high; the
    // fixed vertical policy holds it at that height.
    QSize sizeHint() const override { return {SettingsSidebar::sidebarWidth - 24, 4 + 32 + 14}; }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::TextAntialiasing);
        const QRectF circle(8, 4, 32, 32);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Brand::charcoal);
        painter.drawEllipse(circle);
        painter.setFont(BrandFont::system(13, QFont::DemiBold));
        painter.setPen(Qt::white);
        painter.drawText(circle, Qt::AlignCenter, letter_);

        painter.setFont(lineFont());
        painter.setPen(Brand::primary(palette(), 1));
        painter.drawText(lineRect(), Qt::AlignLeft | Qt::AlignVCenter, shownText());
    }

  public:
    // The account line as drawn at the current width. Its width is measured
    // to the whole pixel it is drawn on: an address less than half a pixel
    // wider than the line stays whole, its last glyph still inside the
    // header's trailing padding, rather than losing three characters to the
    // ellipsis.
    QString shownText() const {
        // Used both for painting and for accountShownText(), so the text reported is the text
        // drawn.
        return QFontMetricsF(lineFont())
            .elidedText(text_, Qt::ElideMiddle, lineRect().width() + 0.5);
    }

  private:
    static QFont lineFont() { return BrandFont::system(12.5, QFont::Medium); }
    QRectF lineRect() const {
        // The text starts at 50, past the padding, the circle and a gap of 10. In a header 186
        // wide that leaves 186 - 8 - 50 = 128 for the line, so text up to 128.5 wide is kept
        // whole.
        const double left = 8 + 32 + 10;
        return {left, 4, width() - 8 - left, 32};
    }

  private:
    QString letter_;
    QString text_;
};

SidebarButton::SidebarButton(SettingsPane pane, QWidget* parent)
    : QAbstractButton(parent), pane_(pane) {
    setText(title(pane));
    setFont(BrandFont::system(13));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// Kept apart from Qt's own checked state, so a click does not select the button by itself. An
// unchanged value returns early and costs no repaint.
void SidebarButton::setSelected(bool on) {
    if (selected_ == on) return;
    selected_ = on;
    update();
}

void SidebarButton::setCount(const QString& count) {
    if (count_ == count) return;
    count_ = count;
    update();
}

QColor SidebarButton::fillColor() const {
    // The transparent fill lets the sidebar's tint show through.
    return selected_ ? Brand::vermilionStrong : QColor(Qt::transparent);
}

QColor SidebarButton::titleColor() const {
    return selected_ ? QColor(Qt::white) : Brand::primary(palette(), 1);
}

QColor SidebarButton::symbolColor() const {
    return selected_ ? QColor(Qt::white) : Brand::secondary(palette());
}

QColor SidebarButton::countColor() const {
    return selected_ ? Brand::withOpacity(Qt::white, 0.8) : Brand::secondary(palette());
}

QSize SidebarButton::sizeHint() const {
    const double line = QFontMetricsF(font()).height();
    // Leaves 6 above and 6 below the line, matching the inset in paintEvent(). Rounding up keeps a
    // fraction from being cut: a line height of 15.4 gives 27.4, so 28.
    return {SettingsSidebar::sidebarWidth - 24, qCeil(line + 12)};
}

bool SidebarButton::hitButton(const QPoint& pos) const {
    // The whole rectangle takes clicks, including the corners outside the rounded shape and the
    // empty space beside the title.
    return rect().contains(pos);
}

void SidebarButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), 7, 7);
    painter.fillPath(shape, fillColor());

    const QRectF inner = QRectF(rect()).adjusted(8, 6, -8, -6);
    // The symbol is a square as large as the font's pixel size, centred in its frame so that
    // titles line up whatever that size is. A side of 13 starts (18 - 13) / 2 = 2.5 into the
    // frame.
    const double side = BrandFont::pixels(font());
    const QRectF symbol(inner.left() + (symbolFrame - side) / 2, inner.center().y() - side / 2,
                        side, side);
    Symbols::paint(painter, symbolName(pane_), symbol, symbolColor());

    QRectF label = inner;
    label.setLeft(inner.left() + symbolFrame + labelSpacing);
    // The count comes before the title because its width decides where the title must end: a count
    // 10 wide takes 10 + 9 = 19 off the title's right side. Without a count the title has the full
    // width.
    if (!count_.isEmpty()) {
        const QFont countFont = BrandFont::system(11);
        painter.setFont(countFont);
        painter.setPen(countColor());
        painter.drawText(inner, Qt::AlignRight | Qt::AlignVCenter, count_);
        label.setRight(inner.right() - QFontMetricsF(countFont).horizontalAdvance(count_) -
                       labelSpacing);
    }
    // Set again here because drawing the count leaves its smaller font on the painter.
    painter.setFont(font());
    painter.setPen(titleColor());
    painter.drawText(label, Qt::AlignLeft | Qt::AlignVCenter,
                     QFontMetricsF(font()).elidedText(text(), Qt::ElideRight, label.width()));
}

SettingsSidebar::SettingsSidebar(AppModel& model, SettingsPane selected, QWidget* parent)
    : QWidget(parent), model_(model), header_(new AccountHeader(this)) {
    setFixedWidth(sidebarWidth);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(2);
    column->addWidget(header_);
    for (SettingsPane pane : allSettingsPanes) {
        auto* button = new SidebarButton(pane, this);
        button->setSelected(pane == selected);
        // The pane is captured by value, so each button reports its own one.
        connect(button, &QAbstractButton::clicked, this, [this, pane] { emit paneChosen(pane); });
        column->addWidget(button);
        buttons_.push_back(button);
    }
    // Takes up the spare height, which pushes the footer to the bottom edge.
    column->addStretch(1);
    footer_ = new Label(footerText(QCoreApplication::applicationVersion()), 11, QFont::Normal,
                        Label::Tone::secondary, this);
    footer_->setContentsMargins(8, 0, 8, 0);
    column->addWidget(footer_);
    // Has to come after the loop, since refresh() writes the count into one of the buttons made
    // there.
    refresh();
}

QString SettingsSidebar::footerText(const QString& version) {
    return QStringLiteral("Halcyra Streaming ") + version;
}

SidebarButton* SettingsSidebar::button(SettingsPane pane) const {
    for (SidebarButton* button : buttons_) {
        if (button->pane() == pane) return button;
    }
    // Reached only for a value outside allSettingsPanes, because the constructor makes a button
    // for each pane listed there.
    return nullptr;
}

void SettingsSidebar::setSelected(SettingsPane pane) {
    // Goes through all the buttons, so the earlier choice is cleared in the same pass and at most
    // one stays selected.
    for (SidebarButton* button : buttons_) button->setSelected(button->pane() == pane);
}

QString SettingsSidebar::avatarText() const {
    return header_->letter();
}

QString SettingsSidebar::accountText() const {
    return header_->text();
}

QString SettingsSidebar::accountShownText() const {
    return header_->shownText();
}

void SettingsSidebar::refresh() {
    // A session with an empty e-mail gives an empty circle and line; the question mark appears
    // only when there is no session.
    const auto& session = model_.session();
    if (session) {
        const QString email = QString::fromStdString(session->email);
        // The first character as the user reads it (a whole surrogate pair).
        const QString first =
            email.isEmpty() ? QString() : email.left(email.at(0).isHighSurrogate() ? 2 : 1);
        header_->set(first.toUpper(), email);
    } else {
        header_->set(QStringLiteral("?"), QStringLiteral("Not signed in"));
    }
    const size_t trash = model_.trash().size();
    // The result of button() is used unchecked, which relies on `deleted` being in
    // allSettingsPanes. A count of zero becomes an empty string, which the button draws as no
    // count at all.
    button(SettingsPane::deleted)->setCount(trash == 0 ? QString() : QString::number(trash));
}

void SettingsSidebar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // A parent paints before its children, so the header and the buttons are drawn on top of this
    // tint.
    painter.fillRect(rect(), Brand::primary(palette(), 0.03));
}

}  // namespace hc::app
