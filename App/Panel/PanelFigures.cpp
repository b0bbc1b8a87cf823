/*
 * Turns model state into the numbers and sentences the panel shows, without touching a widget or
 * changing the model. room() is the base for the storage figures: cells() feeds its result to
 * usedSquares(), while headlineDetail() and legendUsed() take a Room the caller has already
 * computed. The remaining functions each map one input, such as a phase, a transfer record or a
 * free-up summary, to text, and share bytes() so that sizes read alike throughout.
 */
#include "Panel/PanelFigures.h"

#include <QDateTime>
#include <QLocale>
#include <QStringList>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "Support/ByteFormat.h"
#include "Support/FileKind.h"

namespace hc::app::PanelFigures {

namespace {
QString bytes(int64_t count) {
    return QString::fromStdString(ByteFormat::shortText(count));
}
}  // namespace

Room room(const AppModel& model) {
    Room r;
    const std::optional<Account>& account = model.account();
    // The floor of 1 keeps gridSquare above zero even for an account that reports a quota of 0.
    r.quota = account ? std::max<int64_t>(account->quotaBytes, 1) : 1'000'000'000'000;
    r.used = account ? account->usedBytes : model.liveBytes();
    // Use beyond the quota gives 0 instead of a negative figure, and a negative use counts as 0,
    // so the result stays between 0 and the quota.
    r.free = r.used >= r.quota ? 0 : r.quota - std::max<int64_t>(r.used, 0);
    r.free = std::min(r.free, r.quota);
    r.gridSquare = static_cast<double>(r.quota) / 100.0;
    // Whole-number division drops the remainder that gridSquare keeps: a quota of 250 bytes gives
    // 2 here and 2.5 there.
    r.legendSquare = account ? r.quota / 100 : 10'000'000'000;
    return r;
}

int usedSquares(int64_t used, double square) {
    // Written as a negation so that NaN is caught along with zero and negative sizes. With no
    // usable square size, any stored byte fills the grid.
    if (used <= 0 || !(square > 0)) return used > 0 ? 100 : 0;
    // With squares of 10^10 bytes, 25 × 10^9 bytes give 2.5 and light 2 squares; 3 × 10^9 bytes
    // round down to 0 and are raised to 1 below.
    double n = std::floor(static_cast<double>(used) / square);
    // Any stored byte lights a square.
    if (static_cast<double>(used) < square) n += 1;
    // Clamping comes before the cast, so use far above the quota still fits an int and the grid's
    // 100 squares.
    return static_cast<int>(std::clamp(n, 0.0, 100.0));
}

QVector<CellState> cells(const AppModel& model) {
    const AppModel::PanelState state = model.panelState();
    // Leaves before room() is read, so a figure still being loaded is never drawn as a level.
    if (state == AppModel::PanelState::loading) return QVector<CellState>(100, CellState::skeleton);
    const Room r = room(model);
    std::optional<CellState> trailing;
    if (state == AppModel::PanelState::uploading) {
        trailing = CellState::pulse;
    } else if ((state == AppModel::PanelState::paused || state == AppModel::PanelState::offline) &&
               !model.transfers().empty()) {
        trailing = CellState::waiting;
    }
    return RoomGrid::cells(100, usedSquares(r.used, r.gridSquare), trailing);
}

QString kindSummary(const std::map<std::string, int64_t>& bytesByKind) {
    QStringList pieces;
    // Walking the kinds rather than the map fixes the order of the pieces and skips keys that
    // match no known kind.
    for (FileKind kind : FileKind::allCases()) {
        const auto found = bytesByKind.find(std::string(kind.rawValue()));
        if (found == bytesByKind.end() || found->second <= 0) continue;
        // The length is passed explicitly, so the conversion doesn't rely on a terminating zero
        // after the label.
        pieces << QString::fromUtf8(kind.label().data(), qsizetype(kind.label().size())) +
                      QLatin1Char(' ') + bytes(found->second);
    }
    return pieces.isEmpty() ? QStringLiteral("Nothing stored yet")
                            : pieces.join(QStringLiteral(", "));
}

QString headlineDetail(const AppModel& model, const Room& r) {
    // A single counted file or a non-zero use is enough for the quota text; "all of it" needs both
    // to be zero.
    if (model.fileCount() != 0 || r.used != 0) return QStringLiteral("free of ") + bytes(r.quota);
    return QStringLiteral("free, all of it");
}

QString legendUsed(const AppModel& model, const Room& r) {
    // Tested first, since a use of 0 during loading would otherwise read as "Nothing stored yet".
    if (model.panelState() == AppModel::PanelState::loading) return QStringLiteral("Counting");
    if (r.used != 0) return bytes(r.used) + QStringLiteral(" used");
    return QStringLiteral("Nothing stored yet");
}

QString cloudLine(int64_t fileCount) {
    // Only exactly one file gets the singular; 0 takes the plural form, and larger counts are
    // grouped in the default locale's way.
    if (fileCount == 1) return QStringLiteral("Your file is in the cloud.");
    return QStringLiteral("All ") + QLocale().toString(qlonglong(fileCount)) +
           QStringLiteral(" files are in the cloud.");
}

std::pair<QString, QString> queueTitle(const AppModel& model) {
    switch (model.panelState()) {
        case AppModel::PanelState::offline:
            return {QStringLiteral("Uploads continue on their own"),
                    QStringLiteral("recent files still open")};
        case AppModel::PanelState::paused: {
            const size_t n = model.transfers().size();
            return {QStringLiteral("Waiting to upload"),
                    QString::number(n) +
                        (n == 1 ? QStringLiteral(" file, ") : QStringLiteral(" files, ")) +
                        bytes(model.uploadRemaining())};
        }
        default:
            break;
    }
    // Reached by the states without a case above. Either piece may be missing: an estimate of "5
    // min left" at gentle speed gives "5 min left at gentle speed", and with neither the detail is
    // empty.
    QStringList pieces;
    if (const auto eta = model.uploadETA(); eta && !eta->empty()) {
        pieces << QString::fromStdString(*eta);
    }
    if (model.settings().uploadSpeed == DriveSettings::UploadSpeed::gentle) {
        pieces << QStringLiteral("at gentle speed");
    }
    return {QStringLiteral("Uploading"), pieces.join(QLatin1Char(' '))};
}

QString progressFigures(const TransferRecord& record) {
    if (record.state == TransferRecord::State::queued) {
        return QStringLiteral("waiting, ") + bytes(record.total);
    }
    return bytes(record.done) + QStringLiteral(" of ") + bytes(record.total);
}

QString moreLine(size_t count) {
    // Also keeps the unsigned subtraction below from wrapping around; the smallest count that
    // passes, 5, gives "and 1 more".
    if (count < 5) return {};
    return QStringLiteral("and ") + QString::number(count - 4) + QStringLiteral(" more");
}

std::pair<QString, QString> speedLine(DriveSettings::UploadSpeed speed) {
    // The second text names the speed the button would switch to, not the one in force.
    if (speed == DriveSettings::UploadSpeed::fast) {
        return {QStringLiteral("Uploading as fast as your connection allows."),
                QStringLiteral("Be gentle")};
    }
    return {QStringLiteral("Gentle uploads keep your internet fast."), QStringLiteral("Go faster")};
}

QString statusLine(const AppModel& model) {
    // Phases before ready have fixed texts; ready leaves the switch and uses the model's line.
    switch (model.phase()) {
        case AppModel::Phase::launching:
            return QStringLiteral("Starting…");
        case AppModel::Phase::signedOut:
            return QStringLiteral("Not signed in");
        case AppModel::Phase::needsKeys:
            return QStringLiteral("One step left");
        case AppModel::Phase::locked:
            return QStringLiteral("This computer needs your recovery key");
        case AppModel::Phase::ready:
            break;
    }
    return QString::fromStdString(model.statusLine());
}

SetupTexts setupTexts(AppModel::Phase phase) {
    switch (phase) {
        case AppModel::Phase::locked:
            return {QStringLiteral("Unlock your files"),
                    QStringLiteral("Your files are encrypted. Enter your recovery key once on this "
                                   "computer to open them."),
                    QStringLiteral("Enter Recovery Key")};
        case AppModel::Phase::needsKeys:
            return {QStringLiteral("Save your recovery key"),
                    QStringLiteral("One last step: save the key that unlocks your files if you "
                                   "ever lose this computer."),
                    QStringLiteral("Finish Setting Up")};
        // The other phases, ready included, get the sign-in texts, so a caller may ask in any
        // phase.
        default:
            break;
    }
    return {QStringLiteral("A terabyte, right in Files"),
            QStringLiteral("Sign in and your computer gets an encrypted drive next to File System. "
                           "Files open when you need them and take no space until then."),
            QStringLiteral("Sign In")};
}

QString nudgeHeadline(const DiskInfo& disk) {
    return QStringLiteral("Your computer is down to ") + bytes(disk.free) + QLatin1Char('.');
}

QString nudgeDetail(const FreeUpSummary& summary) {
    const QString noun = summary.mostlyVideo() ? QStringLiteral("video") : QStringLiteral("files");
    int64_t total = 0;
    // Sums every candidate, whatever its kind; the noun depends on mostlyVideo() alone.
    for (const FreeUpCandidate& c : summary.candidates) total += c.bytes;
    const QString start = bytes(total) + QStringLiteral(" of ") + noun;
    const std::optional<FreeUpTime> oldest = summary.oldest();
    // A missing time, or one no later than distantPast, names no month and falls through to the
    // "in months" wording, as does an invalid date.
    if (oldest && *oldest > distantPast) {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(oldest->time_since_epoch())
                .count();
        const QDate date = QDateTime::fromMSecsSinceEpoch(ms).date();
        if (date.isValid()) {
            return start + QStringLiteral(" hasn't been opened since ") +
                   QLocale().monthName(date.month(), QLocale::LongFormat) + QLatin1Char('.');
        }
    }
    return start + QStringLiteral(" hasn't been opened in months.");
}

}  // namespace hc::app::PanelFigures
