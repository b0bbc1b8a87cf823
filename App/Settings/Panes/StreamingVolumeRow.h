#pragma once

// One line naming the disk's mount point and whether it is mounted: "Disk"
// over the path, and "Mounted", "Couldn't mount" or "Not mounted" on the
// right. Redraws when the volume controller changes.

#include <QString>
#include <QWidget>

#include "Drive/VolumeController.h"

namespace hc::app {

class Label;

class StreamingVolumeRow : public QWidget {
    Q_OBJECT
  public:
    struct Texts {
        QString path;    // the line under "Disk"
        QString status;  // the right-hand text
        bool operator==(const Texts&) const = default;
    };
    // What the row shows for `state` with the controller's `mountPoint`.
    static Texts texts(const VolumeController::State& state, const QString& mountPoint);

    explicit StreamingVolumeRow(VolumeController& volume, QWidget* parent = nullptr);

    Texts shown() const;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    void refresh();

    VolumeController& volume_;
    Label* path_;
    Label* status_;
};

}  // namespace hc::app
