#pragma once

// What the drive is doing now, under the room: the upload queue while files
// move or wait, a still skeleton while the file list loads, the last uploads
// or a line saying everything is in the cloud, an invitation to add files to
// an empty drive, and a notice when the drive is full.

#include <QPointer>
#include <QWidget>

#include <optional>
#include <string>
#include <vector>

#include "Brand/ProgressLine.h"
#include "Kit/Label.h"
#include "Kit/PanelKit.h"
#include "Model/AppModel.h"
#include "Panel/PanelActions.h"

class QVBoxLayout;

namespace hc::app {

class PanelStateSection : public QWidget {
    Q_OBJECT
  public:
    // What the section shows.
    enum class Content { queue, skeleton, recent, cloudLine, emptyCard, fullRow };

    PanelStateSection(AppModel& model, const PanelActions& actions, QWidget* parent = nullptr);

    // Rereads the model; the content is built again only when what it shows
    // has changed.
    void refresh();
    Content content() const { return content_; }
    // The content for the model's state now.
    static Content contentFor(const AppModel& model);
    // Switches the upload speed between gentle and fast, and saves it.
    static void toggleSpeed(AppModel& model);

  private:
    struct Shown {
        Content content;
        AppModel::PanelState state;
        std::vector<TransferRecord> transfers, recent;
        int64_t fileCount;
        DriveSettings::UploadSpeed speed;
        std::optional<std::string> eta;
        bool operator==(const Shown&) const = default;
    };
    Shown shownNow() const;
    // Whether `now` differs from what is shown only in the progress of the
    // queue's rows (sent bytes, states, the time left), so the rows can
    // follow in place and their bars ease to the new amounts.
    bool onlyProgressChanged(const Shown& now) const;
    void updateQueue();
    QWidget* buildQueue();
    QWidget* buildSkeleton();
    QWidget* buildRecent();
    QWidget* buildCloudLine();
    QWidget* buildEmptyCard();
    QWidget* buildFullRow();

    AppModel& model_;
    const PanelActions& actions_;
    QVBoxLayout* layout_;
    Content content_ = Content::cloudLine;
    std::optional<Shown> shown_;
    // The queue's parts that follow progress, while the queue shows.
    struct QueueRow {
        QPointer<Label> figures;
        QPointer<ProgressLine> bar;
    };
    std::vector<QueueRow> queueRows_;
    QPointer<Label> queueDetail_;
};

}  // namespace hc::app
