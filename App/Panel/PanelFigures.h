#pragma once

// The figures and texts the panel derives from the model, apart from the
// widgets that show them, so each can be read on its own.

#include <QString>
#include <QVector>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "Brand/RoomGrid.h"
#include "Mirror/TransferRecord.h"
#include "Model/AppModel.h"
#include "Model/FreeUpScanner.h"

namespace hc::app::PanelFigures {

// ---- the room ----
struct Room {
    int64_t quota = 0;         // the account's quota, at least 1; 10^12 without an account
    int64_t used = 0;          // the account's used bytes; the mirror's live bytes without one
    int64_t free = 0;          // quota − used, at least 0
    double gridSquare = 0;     // quota ÷ 100
    int64_t legendSquare = 0;  // quota ÷ 100 in whole bytes; 10^10 without an account
};
Room room(const AppModel& model);
// The 100 squares of the room's grid.
QVector<CellState> cells(const AppModel& model);
// The lit squares for `used` bytes on squares of `square` bytes: rounded
// down, but at least one for any stored byte, at most 100.
int usedSquares(int64_t used, double square);
// "Video 2 GB, Documents 5 MB"; "Nothing stored yet" when no kind holds bytes.
QString kindSummary(const std::map<std::string, int64_t>& bytesByKind);
// The headline's second text: "free of 2 TB", or "free, all of it".
QString headlineDetail(const AppModel& model, const Room& room);
// The legend's left text: "Counting", "1.5 GB used" or "Nothing stored yet".
QString legendUsed(const AppModel& model, const Room& room);

// ---- the state section ----
// "Your file is in the cloud." or "All 2,814 files are in the cloud.".
QString cloudLine(int64_t fileCount);

// ---- the upload queue ----
// The title and the detail of the queue's title line.
std::pair<QString, QString> queueTitle(const AppModel& model);
// "waiting, 5 MB" for a queued record, else "1 MB of 5 MB".
QString progressFigures(const TransferRecord& record);
// "and 8 more" for 12 records; empty for four or fewer.
QString moreLine(size_t count);
// The speed line's text and its button's label for a speed.
std::pair<QString, QString> speedLine(DriveSettings::UploadSpeed speed);

// ---- the header and the setup card ----
// The status line for a phase; the model's own line when ready.
QString statusLine(const AppModel& model);
struct SetupTexts {
    QString title, lede, button;
};
SetupTexts setupTexts(AppModel::Phase phase);

// ---- the nudge band ----
// "Your computer is down to 8 GB."
QString nudgeHeadline(const DiskInfo& disk);
// "12 GB of video hasn't been opened since March." (month in the default
// locale, date in the local zone), or "… hasn't been opened in months.".
QString nudgeDetail(const FreeUpSummary& summary);

}  // namespace hc::app::PanelFigures
