/*
 * Fills a band with the palette's band colour, lays two lines of text and two buttons on it, and
 * turns clicks into an outside action or a model call. The texts start empty and come in through
 * setSummary, the headline from the model's disk and the detail from the given summary. The band
 * doesn't decide when it is seen: a dismissal goes to the model, and showing or hiding is left to
 * the owner.
 */
#include "Panel/PanelNudge.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "Brand/BrandFont.h"
#include "Brand/Colors.h"
#include "Panel/PanelFigures.h"

namespace hc::app {

namespace {

// "Not now": plain text in the band's ink at 70 %.
class PlainTextButton : public QAbstractButton {
  public:
    PlainTextButton(const QString& text, QWidget* parent) : QAbstractButton(parent) {
        setText(text);
        setFont(BrandFont::system(11.5));
        setCursor(Qt::ArrowCursor);
    }
    // A bare QAbstractButton reports no preferred size, so without this the layout would have no
    // natural size to give the text.
    QSize sizeHint() const override {
        const QFontMetrics metrics(font());
        return {metrics.horizontalAdvance(text()) + 2, metrics.height()};
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setFont(font());
        painter.setPen(Brand::withOpacity(Brand::bandInk.in(palette()), isDown() ? 0.4 : 0.7));
        painter.drawText(rect(), Qt::AlignCenter, text());
    }
};

}  // namespace

PanelNudgeBand::PanelNudgeBand(AppModel& model, const PanelActions& actions, QWidget* parent)
    : QWidget(parent), model_(model) {
    setObjectName(QStringLiteral("nudgeBand"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 14, 16, 14);
    row->setSpacing(10);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    headline_ = new Label({}, BrandFont::system(13, QFont::DemiBold), Label::Tone::bandInk, this);
    headline_->setWordWrap(true);
    detail_ = new Label({}, BrandFont::system(12), Label::Tone::bandInk, this);
    detail_->setOpacity(0.75);
    detail_->setWordWrap(true);
    texts->addWidget(headline_);
    texts->addWidget(detail_);
    row->addLayout(texts, 1);
    row->addSpacing(6);
    auto* buttons = new QVBoxLayout;
    buttons->setSpacing(4);
    move_ = new PrimaryButton(QStringLiteral("Move it here"), false, this);
    notNow_ = new PlainTextButton(QStringLiteral("Not now"), this);
    buttons->addWidget(move_, 0, Qt::AlignHCenter);
    buttons->addWidget(notNow_, 0, Qt::AlignHCenter);
    row->addLayout(buttons);
    // The lambda refers to the caller's actions object and makes no copy, so that object must
    // outlive the band.
    connect(move_, &QAbstractButton::clicked, this, [&actions] { perform(actions.showFreeUp); });
    connect(notNow_, &QAbstractButton::clicked, this, [this] { model_.dismissNudge(); });
}

// Needs to run before the band is first seen, as both labels are built empty.
void PanelNudgeBand::setSummary(const FreeUpSummary& summary) {
    headline_->setText(PanelFigures::nudgeHeadline(model_.disk()));
    detail_->setText(PanelFigures::nudgeDetail(summary));
}

void PanelNudgeBand::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // The colour is looked up at each paint, so a palette change needs no handling here.
    painter.fillRect(rect(), Brand::band.in(palette()));
}

}  // namespace hc::app
