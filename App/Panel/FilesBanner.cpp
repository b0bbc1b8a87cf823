/*
 * Shows the not-mounted banner and keeps its reason in step with the volume. The constructor
 * builds the card, settles what the button calls and connects the volume's change signal to
 * refresh(), which picks between the failure's text and the standard one. Whether the banner
 * belongs on screen is a separate question, answered by the static wanted() from the model alone,
 * so it can be asked before a banner exists.
 */
#include "Panel/FilesBanner.h"

#include <QHBoxLayout>
#include <QPainter>

#include "Brand/BrandFont.h"
#include "Brand/Buttons.h"
#include "Brand/Colors.h"
#include "Brand/Symbols.h"
#include "Drive/VolumeController.h"
#include "Kit/RoundedBox.h"
#include "Model/AppModel.h"
#include "Model/OnboardingStep.h"

namespace hc::app {

// ---- the banner ----

namespace {

// A symbol of the brand's set at a size, in the accent text colour.
class AccentSymbol : public QWidget {
  public:
    AccentSymbol(QString name, double size, QWidget* parent = nullptr)
        : QWidget(parent), name_(std::move(name)) {
        // Rounds up to whole pixels so a fractional size isn't cut off: 12.5 gives a 13 by 13
        // widget.
        setFixedSize(qCeil(size), qCeil(size));
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The colour is looked up from the palette at each paint, so a palette change shows at the
        // next repaint.
        Symbols::paint(painter, name_, QRectF(rect()), Brand::accentText.in(palette()),
                       QFont::DemiBold);
    }

  private:
    QString name_;
};

}  // namespace

StreamingFilesBanner::StreamingFilesBanner(AppModel& model, std::function<void()> turnOn,
                                             QWidget* parent)
    : QWidget(parent), model_(model), volume_(model.volume()), turnOn_(std::move(turnOn)) {
    if (!turnOn_) {
        // The fallback sends the step by name through the event hub, so the banner needs no
        // pointer to the onboarding window.
        turnOn_ = [this] {
            emit model_.events().hcShowOnboarding(
                QString::fromLatin1(OnboardingSteps::name(OnboardingStep::turnOnDrive)));
        };
    }
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(16, 0, 16, 12);
    auto* card = new CardFrame;
    outer->addWidget(card);

    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(12, 12, 12, 12);
    row->setSpacing(10);
    row->addWidget(new AccentSymbol(QStringLiteral("externaldrive"), 14), 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    texts->addWidget(new Label(QString(headline), BrandFont::system(12.5, QFont::DemiBold),
                               Label::Tone::primary));
    detail_ = new Label({}, 12, QFont::Normal, Label::Tone::secondary);
    detail_->setMaxLines(3);
    texts->addWidget(detail_);
    row->addLayout(texts, 1);
    button_ = new QuietButton(QStringLiteral("Turn On"));
    connect(button_, &QAbstractButton::clicked, this, [this] { turnOn_(); });
    row->addWidget(button_, 0, Qt::AlignTop);

    connect(&volume_, &VolumeController::changed, this, &StreamingFilesBanner::refresh);
    // The signal reports later changes only; this first call fills the detail, which was created
    // empty.
    refresh();
}

bool StreamingFilesBanner::wanted(const AppModel& model) {
    return model.phase() == AppModel::Phase::ready && model.domainEnabled() == false;
}

QString StreamingFilesBanner::detailText() const {
    return detail_->text();
}

void StreamingFilesBanner::refresh() {
    const VolumeController::State& state = volume_.state();
    detail_->setText(state.isFailed() ? QString::fromStdString(state.text)
                                      : QString(standardDetail));
    // The new text may wrap to a different number of lines, so the layout is told to ask for the
    // size again.
    detail_->updateGeometry();
}

}  // namespace hc::app
