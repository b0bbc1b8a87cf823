/*
 * Draws the application's views over made-up data and writes each as a PNG. run() fixes the style,
 * motion and clock, then render() walks the list from shots(): for each entry it builds a sample
 * model, adjusts it, builds the view over it and hands that to save(), which lays it out, paints
 * it and writes the file. The recovery key page and the tray strips follow outside that list.
 * imageNames() names the same set without drawing, and run() compares its size with the number
 * written. prepareProcess() sets variables that Qt reads while the application object is
 * constructed, so it has to run before that.
 */
#include "Snapshot/Snapshots.h"

#include <QApplication>
#include <QBuffer>
#include <QByteArray>
#include <QDate>
#include <QDateTime>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QStyle>
#include <QStyleFactory>
#include <QUuid>
#include <QWidget>

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <system_error>

#include "Brand/BrandFont.h"
#include "Brand/Glyph.h"
#include "Drive/VolumeController.h"
#include "FreeUp/FreeUpSpaceView.h"
#include "Kit/RecoveryKeyDocument.h"
#include "Model/OnboardingStep.h"
#include "Model/ProbeFakes.h"
#include "Model/TimeText.h"
#include "Motion/AppClock.h"
#include "Motion/Motion.h"
#include "Onboarding/OnboardingView.h"
#include "Panel/PanelView.h"
#include "Platform/FileSystem.h"
#include "Settings/SettingsPane.h"
#include "Settings/SettingsView.h"
#include "Storage/HCPaths.h"

namespace hc::app::Snapshots {

namespace {

using PanelState = AppModel::PanelState;

constexpr std::array<PanelState, 7> panelStates{
    PanelState::uploading, PanelState::synced, PanelState::paused, PanelState::offline,
    PanelState::loading,   PanelState::empty,  PanelState::full};

constexpr int64_t dayMs = 86'400'000;
constexpr int64_t GB = 1'000'000'000;

// Local midnight of `day` in 2026; now when the zone skips that midnight and
// no start of the day can be formed.
FreeUpTime localMidnight(int month, int day) {
    const QDateTime start = QDate(2026, month, day).startOfDay();
    const int64_t ms = start.isValid() ? start.toMSecsSinceEpoch() : AppClock::nowMs();
    return FreeUpTime(std::chrono::milliseconds(ms));
}

// Both times are the caller's `now`, so with the clock frozen by run() the record is the same in
// each run.
TransferRecord upload(const char* id, const char* name, int64_t total, int64_t done,
                      TransferRecord::State state, int64_t now) {
    TransferRecord record;
    record.id = id;
    record.name = name;
    record.kind = TransferRecord::Kind::upload;
    record.total = total;
    record.done = done;
    record.state = state;
    record.updatedAt = now;
    record.createdAt = now;
    return record;
}

std::vector<TransferRecord> activeUploads(int64_t now) {
    using State = TransferRecord::State;
    // Together 4.4 of 13.7 GB are done, with one file still at 0. The uploading, paused and
    // offline states share this list, so their images differ by the state and not by the files.
    return {upload("1", "Brand Assets.zip", 4'100'000'000, 2'300'000'000, State::active, now),
            upload("2", "A7S_0142.MP4", 6'400'000'000, 2'100'000'000, State::active, now),
            upload("3", "A7S_0143.MP4", 3'200'000'000, 0, State::queued, now)};
}

LocalNode trashed(const char* id, bool isFolder, const char* name, int64_t size, int64_t deletedAt,
                  int64_t seq) {
    LocalNode node;
    node.id = id;
    node.parentId = "root";
    node.isFolder = isFolder;
    node.name = name;
    node.size = size;
    node.version = 1;
    node.deletedAt = deletedAt;
    node.seq = seq;
    return node;
}

DriveShareLink share(const char* id, const char* node, const char* name, int64_t createdAt) {
    // One string grown in place: GCC 12 misreads a chain of temporaries'
    // small buffers here and warns of writes past them (-Warray-bounds).
    std::string url(sampleServer);
    // For "s1" the result is the sample server followed by "/s/s1#k=x".
    url.append("/s/").append(id).append("#k=x");
    return {id, node, name, std::move(url), createdAt, std::nullopt};
}

// The size `view` asks for: its size hint (taller when its width needs more
// height, as wrapped text may), within its minimum and maximum, at least 1 × 1.
QSize fittingSize(QWidget& view) {
    QSize size = view.sizeHint();
    // A plain widget without a layout has an invalid hint of -1 × -1; its minimum hint then gives
    // the width.
    if (size.width() < 1) size.setWidth(view.minimumSizeHint().width());
    if (view.hasHeightForWidth()) {
        // A hint of 300 × 200 whose text needs 240 at width 300 becomes 300 × 240.
        size.setHeight(std::max(size.height(), view.heightForWidth(size.width())));
    }
    // The maximum is applied last and wins over the hint. A view of fixed size, such as TrayStrip,
    // has equal limits and so gets exactly that size.
    size = size.expandedTo(view.minimumSize()).boundedTo(view.maximumSize());
    // An empty size would make a null image, which save() reports as a failure.
    return size.expandedTo(QSize(1, 1));
}

// Delivers what showing and laying out posted (show events, layout requests,
// deferred resizes and deletions) until nothing more comes, a few rounds at most.
void settle() {
    // All four rounds run, even when nothing is left. The later ones deliver what handlers posted
    // in the earlier ones, as when a layout request leads to a resize.
    for (int round = 0; round < 4; ++round) {
        QCoreApplication::sendPostedEvents();
        // Deferred deletions are asked for by type, because Qt holds them back from ordinary
        // delivery until control returns to an event loop, and none runs here.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
}

// One image but the recovery key page: a view built over a sample model of
// its own, in one appearance.
struct Shot {
    // Also the file's name, to which save() adds ".png".
    QString name;
    Appearance appearance;
    PanelState state;                       // the sample model's
    // Runs after model() has filled the sample and before `build`, so a view already finds the
    // changes when it is constructed.
    std::function<void(AppModel&)> adjust;  // changes on top, may be empty
    // The view may keep a reference to the model, so it has to be destroyed first.
    std::function<std::unique_ptr<QWidget>(AppModel&)> build;
};

constexpr const char* recoveryKeyPage = "recovery-key-pdf";

// The tray glyph of every state on a bar of the appearance's window colour,
// laid out as Snapshots.h says.
class TrayStrip : public QWidget {
  public:
    explicit TrayStrip(Appearance appearance) : appearance_(appearance) {
        setFixedSize(trayStripSize);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), palette().color(QPalette::Window));
        const BarTone said = appearance_ == Appearance::dark ? BarTone::dark : BarTone::light;
        // Pairs of rows: the named bar, then nothing named under a light and
        // under a dark palette.
        const GlyphInk inks[] = {
            GlyphImage::inkFor(said),
            GlyphImage::inkFor(BarTone::unknown, Snapshots::palette(Appearance::light)),
            GlyphImage::inkFor(BarTone::unknown, Snapshots::palette(Appearance::dark))};
        // Integer division pairs the rows: 0 and 1 take the first ink, 2 and 3 the second, 4 and 5
        // the third. More than six rows would read past the array.
        for (int row = 0; row < trayRows; ++row) {
            for (int column = 0; column < int(GlyphStates::all.size()); ++column) {
                // Each translation is undone after its glyph; otherwise the offsets would add up
                // and push the later glyphs out of the strip.
                painter.save();
                painter.translate(trayGlyphAt(row, column));
                GlyphImage::paint(painter, GlyphStates::all[size_t(column)], row % 2 == 0,
                                  trayGlyphSide, inks[row / 2]);
                painter.restore();
            }
        }
    }

  private:
    Appearance appearance_;
};

// Every image but the recovery key page, in the order they are drawn.
std::vector<Shot> shots() {
    // The panel gets empty actions: it is only painted, and nobody clicks in it.
    auto panel = [](AppModel& m) -> std::unique_ptr<QWidget> {
        return std::make_unique<PanelView>(m, PanelActions{});
    };
    std::vector<Shot> list;
    for (Appearance appearance : appearances) {
        // The appearance ends the name, so a state's images stand under names such as
        // "panel-synced-light" and "panel-synced-dark".
        const QString a = QLatin1Char('-') + name(appearance);
        for (PanelState state : panelStates) {
            list.push_back(
                {QStringLiteral("panel-") + name(state) + a, appearance, state, {}, panel});
        }
        list.push_back({QStringLiteral("panel-finder-off") + a, appearance, PanelState::synced,
                        [](AppModel& m) {
                            // The synced sample starts with the drive enabled and a suggestion to
                            // free space, so both have to be taken back.
                            m.setDomainEnabled(false);
                            m.setNudge(std::nullopt);
                        },
                        panel});
        // Only the phase changes; the session, account and files of the sample stay in the model.
        list.push_back({QStringLiteral("panel-signed-out") + a, appearance, PanelState::synced,
                        [](AppModel& m) { m.setPhase(AppModel::Phase::signedOut); }, panel});
        for (OnboardingStep step : OnboardingSteps::all) {
            // Both functions capture the step by value, as they are called long after this loop
            // has ended.
            list.push_back({QStringLiteral("onboarding-") +
                                QString::fromLatin1(OnboardingSteps::name(step)) + a,
                            appearance, PanelState::empty,
                            [step](AppModel& m) {
                                // Set for every step, not just the one that shows the key.
                                m.setPendingRecoveryKey(std::string(sampleRecoveryKey));
                                // model() enables the drive in every state, which would leave this
                                // step nothing to turn on.
                                if (step == OnboardingStep::turnOnDrive) m.setDomainEnabled(false);
                            },
                            [step](AppModel& m) -> std::unique_ptr<QWidget> {
                                return std::make_unique<OnboardingView>(m, step, [] {});
                            }});
        }
        for (SettingsPane pane : allSettingsPanes) {
            list.push_back({QStringLiteral("settings-") + rawValue(pane) + a,
                            appearance,
                            PanelState::synced,
                            {},
                            [pane](AppModel& m) -> std::unique_ptr<QWidget> {
                                return std::make_unique<SettingsView>(m, pane);
                            }});
        }
        list.push_back({QStringLiteral("freeup") + a,
                        appearance,
                        PanelState::synced,
                        {},
                        [](AppModel& m) -> std::unique_ptr<QWidget> {
                            return std::make_unique<FreeUpSpaceView>(m, sampleCandidates());
                        }});
        list.push_back({QStringLiteral("freeup-empty") + a,
                        appearance,
                        PanelState::synced,
                        {},
                        [](AppModel& m) -> std::unique_ptr<QWidget> {
                            // The empty list is passed outright; the model itself is the same as
                            // for the filled view.
                            return std::make_unique<FreeUpSpaceView>(
                                m, std::vector<FreeUpCandidate>{});
                        }});
    }
    return list;
}

}  // namespace

QPoint trayGlyphAt(int row, int column) {
    // Cells are 36 wide and 28 high, with the glyph 7 and 3 inside: row 1, column 2 gives (79,
    // 31). TrayStrip paints at these points, so anything that looks up a glyph in the image must
    // use this function too.
    return {column * 36 + 7, row * 28 + 3};
}

QString name(Appearance appearance) {
    return appearance == Appearance::dark ? QStringLiteral("dark") : QStringLiteral("light");
}

QPalette palette(Appearance appearance) {
    // Made once and kept until the process ends, since this function runs several times for every
    // image.
    static QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"));
    QPalette p = fusion->standardPalette();
    if (appearance == Appearance::light) return p;
    // The dark palette is laid over the standard one, so a role not set below keeps its standard
    // colour.
    const QColor window(30, 30, 30), base(42, 42, 42), button(53, 53, 53), text(255, 255, 255);
    const QColor muted(128, 128, 128);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, button);
    p.setColor(QPalette::ToolTipBase, base);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, muted);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, button);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, Qt::red);
    p.setColor(QPalette::Light, QColor(70, 70, 70));
    p.setColor(QPalette::Midlight, QColor(60, 60, 60));
    p.setColor(QPalette::Mid, QColor(45, 45, 45));
    p.setColor(QPalette::Dark, QColor(20, 20, 20));
    p.setColor(QPalette::Shadow, Qt::black);
    p.setColor(QPalette::Highlight, QColor(42, 130, 218));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Link, QColor(90, 160, 255));
    // This must follow the calls above: setting a role without a group sets it for all groups, and
    // would overwrite the muted colours of disabled text.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        p.setColor(QPalette::Disabled, role, muted);
    }
    return p;
}

QString name(AppModel::PanelState state) {
    switch (state) {
        case PanelState::uploading:
            return QStringLiteral("uploading");
        case PanelState::synced:
            return QStringLiteral("synced");
        case PanelState::paused:
            return QStringLiteral("paused");
        case PanelState::offline:
            return QStringLiteral("offline");
        case PanelState::loading:
            return QStringLiteral("loading");
        case PanelState::empty:
            return QStringLiteral("empty");
        case PanelState::full:
            return QStringLiteral("full");
    }
    return {};
}

std::vector<FreeUpCandidate> sampleCandidates() {
    const std::filesystem::path home(sampleHome);
    auto candidate = [&](const char* below, const char* name, bool isFolder, int64_t bytes,
                         FreeUpTime lastUsed, const char* location) {
        return FreeUpCandidate{home / below, name, isFolder, bytes, lastUsed, location};
    };
    // Largest first, 72.0 GB in all. model() picks entries by their index, so a change of order
    // here changes its suggestion.
    return {
        candidate("Movies/Wedding Raw Footage", "Wedding Raw Footage", true, 38'600'000'000,
                  localMidnight(5, 2), "Movies"),
        candidate("Desktop/Screen Recordings", "Screen Recordings", true, 14'200'000'000,
                  localMidnight(4, 18), "Desktop"),
        candidate("Movies/Japan Trip 4K.mov", "Japan Trip 4K.mov", false, 9'400'000'000,
                  localMidnight(3, 30), "Movies"),
        candidate("Downloads/Xcode_26.1.xip", "Xcode_26.1.xip", false, 7'800'000'000, distantPast,
                  "Downloads"),
        candidate("Pictures/Photo Exports 2023", "Photo Exports 2023", true, 2'000'000'000,
                  localMidnight(1, 9), "Pictures"),
    };
}

std::unique_ptr<AppModel> model(AppModel::PanelState state) {
    AppModelServices services;
    services.network = std::make_shared<FakeNetworkProbe>();
    services.power = std::make_shared<FakePowerProbe>();
    services.disk = std::make_shared<FakeDiskProbe>();
    // The model reads the time through AppClock, so the moment run() froze holds for it as well.
    services.now = [] { return AppClock::nowMs(); };
    services.volume = std::make_shared<VolumeController>();
    auto made = std::make_unique<AppModel>(true, std::move(services));
    AppModel& m = *made;
    // Every age below is counted back from this one value, so the dates keep their distances to
    // each other.
    const int64_t now = AppClock::nowMs();

    StoredSession session;
    session.serverURL = sampleServer;
    session.token = "x";
    session.accountId = "acct";
    session.email = sampleEmail;
    // The same id as the first entry given to setDevices, just as accountId matches the account's
    // id: the records describe one computer and one account.
    session.deviceId = "d";
    session.deviceName = sampleComputerName;
    session.signedInAt = 0;

    Account account;
    account.id = "acct";
    account.email = sampleEmail;
    account.quotaBytes = 1000 * GB;
    account.usedBytes = 412 * GB;
    account.hasKeys = true;

    std::vector<FreeUpCandidate> candidates = sampleCandidates();
    // Leaves out candidates[3], the one whose last use is distantPast. The other four come to 38.6
    // + 14.2 + 9.4 + 2.0 = 64.2 GB.
    FreeUpSummary nudge{{candidates[0], candidates[1], candidates[2], candidates[4]}};

    m.setPhase(AppModel::Phase::ready);
    m.setSession(session);
    m.setDisk({256 * GB, 9'800'000'000});
    m.setFirstSyncDone(true);
    m.setFileCount(2814);
    m.setLiveBytes(412 * GB);
    // The kinds add up to the live bytes set above: 318 + 28 + 66 = 412 GB. Change them together.
    m.setBytesByKind({{"video", 318 * GB}, {"audio", 28 * GB}, {"other", 66 * GB}});
    m.setDomainEnabled(true);
    m.setOnline(true);
    m.setDevices({{"d", sampleComputerName, "macOS", 0, now, true},
                  {"e", "Studio Mac mini", "macOS", 0, now - 3 * dayMs, false}});
    m.setShares({share("s1", "n1", "Wedding_Film_Final.mov", now - dayMs),
                 share("s2", "n2", "Pitch Deck.pdf", now - 5 * dayMs)});
    m.setTrash({trashed("t1", true, "Old Exports", 0, now - 4 * dayMs, 1),
                trashed("t2", false, "rough-cut-v3.mov", 6'400'000'000, now - 26 * dayMs, 2)});
    // The suggestion, the transfers, the finished uploads and the account stay in local variables
    // until the switch has adjusted them, and reach the model once, after it. Whatever was set on
    // the model directly above is overridden by a second call in the case.
    std::optional<FreeUpSummary> suggestion = nudge;
    std::vector<TransferRecord> transfers;
    std::vector<TransferRecord> recentDone{
        upload("4", "Interview_Broll_4K.mov", 12'400'000'000, 12'400'000'000,
               TransferRecord::State::done, now),
        upload("5", "Edit Notes.md", 12'000, 12'000, TransferRecord::State::done, now)};

    switch (state) {
        case PanelState::uploading:
            transfers = activeUploads(now);
            break;
        case PanelState::synced:
            break;
        case PanelState::paused: {
            transfers = activeUploads(now);
            // Changed on a copy of the model's settings, so the rest of them keep their values.
            DriveSettings settings = m.settings();
            // When no nine o'clock can be formed for tomorrow, the pause ends 24 hours from now
            // instead.
            settings.pausedUntil = tomorrowAtNine(now, m.timeOptions()).value_or(now + dayMs);
            m.setSettings(settings);
            suggestion.reset();
            break;
        }
        case PanelState::offline:
            transfers = activeUploads(now);
            m.setOnline(false);
            suggestion.reset();
            break;
        case PanelState::loading:
            // The file count and sizes stay set; only the unfinished first sync tells this state
            // from synced, besides the missing suggestion.
            m.setFirstSyncDone(false);
            suggestion.reset();
            break;
        case PanelState::empty:
            // Count, live bytes, kinds and used space go to zero together, or the figures would
            // contradict each other. Devices, shares and trash remain. The onboarding images start
            // from this state too.
            m.setFileCount(0);
            m.setLiveBytes(0);
            recentDone.clear();
            suggestion.reset();
            account.usedBytes = 0;
            m.setBytesByKind({});
            break;
        case PanelState::full:
            // 968 of the 1000 GB quota is 96.8 %, with 32 GB left.
            account.usedBytes = 968 * GB;
            suggestion.reset();
            break;
    }
    m.setAccount(account);
    m.setTransfers(std::move(transfers));
    m.setRecentDone(std::move(recentDone));
    m.setNudge(std::move(suggestion));
    return made;
}

QStringList imageNames() {
    QStringList names;
    // Building the list is cheap: it holds functions, and no model or view is made until render()
    // calls them.
    for (const Shot& shot : shots()) names << shot.name;
    names << QString::fromLatin1(recoveryKeyPage);
    // An image added to render() outside shots() needs its name added here as well. Without it the
    // expected count is one too low, and one failed image would go unnoticed.
    for (Appearance appearance : appearances) names << QStringLiteral("tray-") + name(appearance);
    return names;
}

bool save(QWidget& view, const QString& name, const QDir& dir, Appearance appearance) {
    const QPalette pal = palette(appearance);
    // Set for the whole application too, so that widgets the view creates while it is shown start
    // from the same colours.
    QApplication::setPalette(pal);
    // The view goes into a plain host window sized by hand, so that its own
    // size limits stay its own (the offscreen platform has no window size
    // hints), and comes out again before the host goes.
    QWidget host;
    // The host counts as shown, so layouts and show events run, but no window appears.
    host.setAttribute(Qt::WA_DontShowOnScreen);
    host.setPalette(pal);
    view.setPalette(pal);
    // From here the host is the view's parent and would delete it; the caller still owns it. No
    // return may come before the view is taken out again below.
    view.setParent(&host);
    auto fit = [&] {
        const QSize size = fittingSize(view);
        host.resize(size);
        view.setGeometry(QRect(QPoint(), size));
    };
    fit();
    host.show();
    // Changing the parent hides a widget, so the view has to be shown explicitly.
    view.show();
    settle();
    // Showing may have changed what the view holds (appear actions), and so
    // the size it asks for.
    fit();
    settle();

    // One pixel for each unit of the view's size, which the second fit may have changed; the image
    // must not be made earlier.
    QImage image(view.size(), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(1);
    // A new image holds undefined pixels. Parts the view leaves unpainted or translucent get the
    // window colour from this.
    image.fill(pal.color(QPalette::Window));
    view.render(&image, QPoint(), QRegion(), QWidget::DrawWindowBackground | QWidget::DrawChildren);
    host.hide();
    // The caller holds the view on the stack or in a unique_ptr; left in the host, it would be
    // deleted twice.
    view.setParent(nullptr);
    if (image.isNull()) return false;

    QByteArray png;
    // Encoded in memory first, so a failed encoding leaves an existing file as it was.
    QBuffer buffer(&png);
    if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG")) return false;
    try {
        // A file of that name is replaced whole or not at all.
        fileSystem().replaceAtomically(
            std::string_view(png.constData(), png.size()),
            QFile::encodeName(dir.filePath(name + QStringLiteral(".png"))).toStdString());
    } catch (const std::exception&) {
        // A failed write costs only this image: render() leaves it out of the count and goes on.
        return false;
    }
    return true;
}

int render(const QString& folder) {
    // Every sample model opens its mirror in a scratch data folder, so the
    // user's own data is never touched. The explicit override, not HC_HOME:
    // the library's worker threads may already run.
    const std::filesystem::path scratch =
        std::filesystem::temp_directory_path() /
        ("hc-snapshot-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString());
    // Must come before the first call of model(). It stays in force after render() returns.
    HCPaths::setSharedOverride(scratch);
    QDir dir(folder);
    dir.mkpath(QStringLiteral("."));  // a failure shows as missing images
    BrandFont::registered();

    int written = 0;
    for (const Shot& shot : shots()) {
        // Views pick their colours from the palette they are built in.
        QApplication::setPalette(palette(shot.appearance));
        // A fresh model for each image, so an adjustment never carries over to the next one.
        std::unique_ptr<AppModel> sample = model(shot.state);
        if (shot.adjust) shot.adjust(*sample);
        std::unique_ptr<QWidget> view = shot.build(*sample);
        if (save(*view, shot.name, dir, shot.appearance)) ++written;
        // The view goes while its model is still alive, and the settling after it delivers the
        // deletions it deferred, before the model is destroyed at the end of the round.
        view.reset();
        settle();
    }
    QApplication::setPalette(palette(Appearance::light));
    // This page exists in light only, so its name carries no appearance.
    RecoveryKeySheet sheet(QString::fromLatin1(sampleRecoveryKey),
                           QString::fromLatin1(sampleEmail));
    if (save(sheet, QString::fromLatin1(recoveryKeyPage), dir, Appearance::light)) ++written;
    for (Appearance appearance : appearances) {
        QApplication::setPalette(palette(appearance));
        TrayStrip strip(appearance);
        if (save(strip, QStringLiteral("tray-") + name(appearance), dir, appearance)) ++written;
    }

    std::error_code ignored;
    // With an error code the removal does not throw, and a scratch folder that can't be removed
    // leaves the result unchanged.
    std::filesystem::remove_all(scratch, ignored);
    return written;
}

namespace {

QtMessageHandler passOn = nullptr;

// The offscreen platform warns each time a window's size limits change, which
// says nothing about the images; everything else goes on as usual.
void quietOffscreen(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    // The whole text has to match; a message worded differently is passed on.
    if (message == QLatin1String("This plugin does not support propagateSizeHints()")) return;
    // Null until run() has stored the previous handler; a message that comes before then is
    // dropped.
    if (passOn) passOn(type, context, message);
}

}  // namespace

int run(const QString& folder) {
    passOn = qInstallMessageHandler(quietOffscreen);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    // Motion and clock are fixed before any model or view exists, because both are read while
    // these are built. An animation caught halfway or a moving time would make the images differ
    // from run to run.
    Motion::setReduced(true);
    AppClock::freeze(sampleTime);
    const int written = render(folder);
    // Taken from the list of names, not a fixed number, so a new state, step or pane is counted by
    // itself.
    const int expected = static_cast<int>(imageNames().size());
    if (written < expected) {
        // With 60 of 62 written this reports "2 of 62", and the function returns 1.
        std::fprintf(stderr, "halcyra: %d of %d images could not be written\n", expected - written,
                     expected);
    }
    // Printed after a partial failure too; the return value is what tells success.
    std::printf("Snapshots written to %s\n", qPrintable(QDir(folder).absolutePath()));
    std::fflush(stdout);
    return written < expected ? 1 : 0;
}

void prepareProcess() {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Scale factors inherited from the user's desktop would change the size of fonts and layouts,
    // and with them the images. All scaling is therefore off.
    qunsetenv("QT_SCALE_FACTOR");
    qunsetenv("QT_SCREEN_SCALE_FACTORS");
    qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
}

}  // namespace hc::app::Snapshots
