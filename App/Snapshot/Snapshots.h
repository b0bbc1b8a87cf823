#pragma once

// The screenshot renderer: `halcyra --snapshot <folder>` draws every screen of
// the application into PNG files in <folder> and exits. Nothing reaches an
// account, a server or a mounted disk: each image is drawn over a sample
// model of its own, built inert (AppModel's snapshot mode) over a temporary
// data folder and filled by hand.
//
// What makes two runs draw the same pixels on every machine: the offscreen
// platform, the Fusion style with the application's light and dark palettes,
// the brand fonts built into the binary, the application clock frozen at
// `sampleTime`, reduce motion on, and every image drawn at a device pixel
// ratio of 1 at its view's own fitting size.
//
// The images, each appearance in turn ("light", then "dark"; A below), 26
// each:
//   panel-<state>-A             the seven panel states, PanelState's order
//   panel-finder-off-A          synced, the drive not mounted
//   panel-signed-out-A          synced, signed out
//   onboarding-<step>-A         the seven steps, OnboardingStep's order
//   settings-<pane>-A           the eight panes, 780 × 560
//   freeup-A, freeup-empty-A    Free Up Space with the sample candidates, and
//                               with none
// and the recovery key page, "recovery-key-pdf", in the light appearance;
// then the tray glyph on a bar of each appearance's window colour,
// "tray-light" and "tray-dark": 55 files.
//
// A tray strip is 288 × 168: six rows of the eight glyph states in
// GlyphStates' order, each 22 × 22 at trayGlyphAt(row, column), in pairs
// (blinkOn true, then false): rows 0 and 1 inked for the bar the desktop
// names, rows 2 and 3 as when nothing names it and the application's palette
// is light, rows 4 and 5 as when nothing names it and the palette is dark.
// So each bar shows the glyph under either palette.

#include <QDir>
#include <QPalette>
#include <QPoint>
#include <QSize>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <vector>

#include "Model/AppModel.h"
#include "Model/FreeUpScanner.h"

class QWidget;

namespace hc::app::Snapshots {

enum class Appearance { light, dark };
inline constexpr Appearance appearances[] = {Appearance::light, Appearance::dark};

inline constexpr int trayRows = 6;
inline constexpr QSize trayStripSize{288, trayRows * 28};
inline constexpr int trayGlyphSide = 22;
// The top left corner of the glyph in `row` (0 to 5) and `column` (0 to 7).
QPoint trayGlyphAt(int row, int column);

// "light", "dark": the last part of every image name but the recovery key page's.
QString name(Appearance appearance);

// The application's palette for the appearance: Fusion's standard (light)
// palette, or its dark counterpart. The two differ at every background role.
QPalette palette(Appearance appearance);

// Where the renderer freezes the application clock: 2026-09-14 10:30 UTC,
// after every sample candidate's last use.
inline constexpr int64_t sampleTime = 1'789'381'800'000;

inline constexpr const char* sampleRecoveryKey = "B6TW-J3NM-8CKE-2HFV-5QPZ-X9GD-4RHS-7YMA";
inline constexpr const char* sampleEmail = "sam@example.com";
inline constexpr const char* sampleServer = "http://127.0.0.1:8080";
inline constexpr const char* sampleComputerName = "Sam's Laptop";
inline constexpr const char* sampleHome = "/Users/sample";

// The five sample candidates, built anew on each call, largest first:
// "Wedding Raw Footage", "Screen Recordings", "Japan Trip 4K.mov",
// "Xcode_26.1.xip" (never opened), "Photo Exports 2023". Dates are local
// midnight of their day in 2026 (now when that day cannot be formed).
std::vector<FreeUpCandidate> sampleCandidates();

// A new inert model filled for `state` (see the .cpp for the sample values),
// its times taken from the application clock. It opens the mirror of the
// data folder in effect, so the caller points that at a scratch folder first.
std::unique_ptr<AppModel> model(AppModel::PanelState state);

// "uploading", "synced", … as the image names spell them.
QString name(AppModel::PanelState state);

// Every image name render() writes, in its order, without ".png".
QStringList imageNames();

// Lays `view` out in the appearance's palette at its fitting size (its size
// hint, taller when its width needs more height, within its minimum and
// maximum), in a host window of its own, lets it handle what showing it
// posts, and writes it over its window colour
// at a device pixel ratio of 1 to <dir>/<name>.png, replacing any file there.
// False when nothing could be written.
bool save(QWidget& view, const QString& name, const QDir& dir, Appearance appearance);

// Renders every image into `folder` (made with its parents when missing),
// over a fresh scratch data folder that is removed at the end (the data
// folder override stays on it, so nothing later reaches the user's own data),
// and answers how many images were written. Needs the QApplication; the caller sets the
// style, the clock and reduce motion (run() does).
int render(const QString& folder);

// The whole `--snapshot` mode once the QApplication exists: the Fusion
// style, the frozen clock, reduce motion, render(), then the line
// "Snapshots written to <path>" on standard output, also when some images
// could not be written. The exit status: 0 when every image was written;
// otherwise 1, with how many are missing on standard error.
int run(const QString& folder);

// Before the QApplication is built: the offscreen platform and a scale
// factor of 1, whatever the environment says. Call only while no other
// thread runs.
void prepareProcess();

}  // namespace hc::app::Snapshots
