// The self test's script, from the first computer's browser sign-in to the
// second computer's sign-out.

#include "SelfTest/AppSelfTest.h"

#include <QApplication>
#include <QStringDecoder>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "API/APIClient.h"
#include "FreeUp/FreeUpController.h"
#include "Mirror/DriveMirror.h"
#include "Model/AppModel.h"
#include "Onboarding/OnboardingController.h"
#include "Platform/HTTPSession.h"
#include "SelfTest/SelfTestSupport.h"
#include "Session/SessionStore.h"
#include "Session/SettingsStore.h"
#include "Storage/HCPaths.h"
#include "Support/UUID.h"

namespace hc::app::AppSelfTest {

// Raised by check() for each check that holds, and read for the closing line of run().
std::atomic<int> passed{0};

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Step = OnboardingStep;
using Strings = std::map<std::string, std::string>;

// What the run keeps from one step to the next. Models and controllers are
// made on the main thread and never destroyed: the process ends with _exit.
struct Run {
    std::string server;
    std::string email;
    fs::path samples;  // the temporary sample folder
    AppModel* first = nullptr;
    OnboardingController* firstOnboarding = nullptr;
    // Taken from the sign-in link; it ties the requests sent as the browser to the controller that
    // waits for them.
    std::string linkSession;
    // As the first computer showed it; secondComputer() types it in to unlock.
    std::string recoveryKey;
    std::shared_ptr<Engine> engine;  // the first computer's
    AppModel* second = nullptr;
    OnboardingController* secondOnboarding = nullptr;
};

// std::tolower() is undefined for negative values, so each char passes through unsigned char
// first.
std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A wait ends early once the controller shows an error and no request runs:
// the awaited step can't come any more.
GiveUp onError(OnboardingController* controller) {
    // An empty result means go on waiting. While a request runs, an error still standing is passed
    // over, since the outcome is open.
    return [controller]() -> std::optional<std::string> {
        if (controller->busy()) return std::nullopt;
        return controller->error();
    };
}

bool finds(Engine& engine, const std::string& path) {
    return engine.nodeAtPath(path).has_value();
}

// ---- the first computer: browser sign-in and the recovery key ----

void signUpInBrowser(Run& run) {
    // The script runs on its own thread, while models and controllers belong to the main one, so
    // each touch of them goes through onMain(). It must wait for the lambda, which works on the
    // caller's locals by reference.
    onMain([&] {
        run.first = new AppModel(true);
        run.first->setPhase(AppModel::Phase::signedOut);
        run.firstOnboarding = new OnboardingController(*run.first);
        run.firstOnboarding->setServerURL(run.server);
        // The script plays the browser itself further down, so no real one may open.
        run.firstOnboarding->openBrowser = false;
        run.firstOnboarding->signInWithBrowser();
    });
    OnboardingController* onboarding = run.firstOnboarding;
    // Asks for the link as well as the step, because the next block dereferences it.
    waitFor(
        "link session", 60s,
        [onboarding] {
            return onboarding->step() == Step::waiting && onboarding->pendingLinkURL();
        },
        onError(onboarding));

    const std::string link = onMain([&] { return *onboarding->pendingLinkURL(); });
    // Strict parsing makes a malformed link invalid instead of quietly repairing it.
    const QUrl url(QString::fromStdString(link), QUrl::StrictMode);
    run.linkSession = QUrlQuery(url).queryItemValue(QStringLiteral("session")).toStdString();
    if (!url.isValid() || run.linkSession.empty()) {
        fail("the sign-in link carries no session: " + link);
    }

    // The browser opens the page.
    auto [response, body] = attempt("loading the sign-in page", [&] {
        HTTPSession browser;
        HTTPRequest request;
        request.url = link;
        return browser.perform(request);
    });
    QStringDecoder utf8(QStringDecoder::Utf8);
    // decode() only returns a lazy object; the conversion to QString does the decoding. hasError()
    // therefore has a meaning only after this line.
    const QString page = utf8.decode(QByteArrayView(body.data(), qsizetype(body.size())));
    if (utf8.hasError()) fail("the sign-in page is not UTF-8");
    check(response.status == 200 && page.contains(QLatin1String("<html")), "sign-in page loads");

    // The page's form: a code for the address, then the code, both tied to
    // the link session. The controller's own poll then finishes the sign-in.
    APIClient api(run.server);
    const auto start = attempt("starting the sign-in in the browser", [&] {
        return api.json<APIClient::AuthStart>(
            "POST", "v1/auth/start", {},
            AnyEncodable(Strings{{"email", run.email}, {"linkSession", run.linkSession}}));
    });
    // The code has to come in the reply itself, as the script reads no mail.
    if (!start.devCode) {
        fail("the service handed out no sign-in code (is it in development mode?)");
    }
    // The reply is not used. Whether it worked shows when the first computer's controller reaches
    // the recovery key step, which confirmRecoveryKey() waits for.
    attempt("verifying the code in the browser", [&] {
        api.json<APIClient::Empty>("POST", "v1/auth/verify", {},
                                   AnyEncodable(Strings{{"challengeId", start.challengeId},
                                                        {"code", *start.devCode},
                                                        {"deviceName", "Browser"},
                                                        {"platform", "web"},
                                                        {"linkSession", run.linkSession}}));
    });
}

void confirmRecoveryKey(Run& run) {
    AppModel* model = run.first;
    OnboardingController* onboarding = run.firstOnboarding;
    waitFor(
        "recovery key step", 60s,
        [=] { return onboarding->step() == Step::recoveryKey && model->pendingRecoveryKey(); },
        onError(onboarding));

    struct Seen {
        bool ready;
        std::string key;
        bool savedKey;
    };
    // Copies the three values in one main-thread task, so they belong to the same moment and can
    // be checked on this thread.
    const Seen seen = onMain([=] {
        return Seen{model->phase() == AppModel::Phase::ready, *model->pendingRecoveryKey(),
                    onboarding->savedKey()};
    });
    check(seen.ready, "browser sign-in creates keys and unlocks this computer");
    int pieces = 0;
    // Counts the non-empty runs between dashes. min() turns "not found" into the key's size, so
    // the last piece ends there and the next `at`, size + 1, ends the loop. "AB--CD" gives 2: 0 to
    // 2 counts, 3 to 3 is empty, 4 to 6 counts.
    for (size_t at = 0; at <= seen.key.size();) {
        const size_t dash = std::min(seen.key.find('-', at), seen.key.size());
        if (dash > at) ++pieces;
        at = dash + 1;
    }
    check(pieces == 8, "recovery key is shown");
    check(!seen.savedKey, "Continue stays disabled until the key is saved");
    run.recoveryKey = seen.key;

    const Step next = onMain([=] {
        onboarding->finishRecoveryKey();
        return onboarding->step();
    });
    // Both steps pass, since setup may go on to the drive or end here.
    check(next == Step::turnOnDrive || next == Step::done, "after the key, setup moves on");
}

// ---- uploads, search and pausing ----

void firstSync(Run& run) {
    AppModel* model = run.first;
    waitFor("first sync", 60s, [=] { return model->engine() != nullptr; });
    // Kept in `run`, because the later steps look up paths in the engine directly rather than
    // through the model.
    run.engine = onMain([=] { return model->engine(); });
    try {
        // Called on the script's thread, outside onMain(), so the main thread's event loop goes on
        // meanwhile.
        run.engine->sync();
    } catch (const std::exception&) {
        // What arrived shows in the checks that follow.
    }
    const bool empty = onMain([=] {
        // The sync was run by hand, so the model is told that it is done and refreshes its tree
        // before the panel state is read.
        model->setFirstSyncDone(true);
        model->refreshTreeNow();
        return model->panelState() == AppModel::PanelState::empty;
    });
    check(empty, "a new account shows the empty state");
}

void uploads(Run& run) {
    const fs::path drop = run.samples / "drop";
    attempt("writing the upload samples", [&] {
        fs::create_directories(drop / "Shoot Day 2");
        writeZeros(drop / "Interview Broll.mov", 12000000);
        writeText(drop / "Shoot Day 2" / "notes.md", "cut list");
        writeZeros(drop / "Shoot Day 2" / "A001.MP4", 3000000);
        writeText(drop / "Shoot Day 2" / ".DS_Store", "");
    });
    AppModel* model = run.first;
    Engine* engine = run.engine.get();
    const std::string root(DriveMirror::rootId);
    // A folder's files go up one after another in listing order, so
    // "A001.MP4" may be in while "notes.md" is still on its way: the wait
    // also waits for the upload call to have handled its last item.
    auto handled = std::make_shared<std::atomic<int>>(0);
    onMain([&] {
        // Connected before upload() in the same task, so no signal is missed. The lambda shares
        // ownership of the counter because the connection lives as long as the model, well beyond
        // this function.
        QObject::connect(model, &AppModel::uploadFinished, model, [handled] { ++*handled; });
        model->upload({drop / "Interview Broll.mov", drop / "Shoot Day 2"}, root);
    });
    waitFor("uploads", 120s, [=] {
        return *handled > 0 && finds(*engine, "Shoot Day 2/A001.MP4") &&
               finds(*engine, "Interview Broll.mov");
    });
    check(finds(*engine, "Shoot Day 2/notes.md"), "folder upload keeps structure");
    check(!finds(*engine, "Shoot Day 2/.DS_Store"), ".DS_Store is skipped");
    const int64_t count = onMain([=] {
        model->refreshTreeNow();
        model->refreshTransfers();
        return model->fileCount();
    });
    // The three are the movie, notes.md and A001.MP4; neither the folder nor .DS_Store may count.
    check(count == 3, "file count updates (" + std::to_string(count) + ")");

    // The name is taken in the root by now, so the second copy must arrive under a name with " 2"
    // before the extension.
    onMain([&] { model->upload({drop / "Interview Broll.mov"}, root); });
    waitFor("duplicate upload", 60s, [=] { return finds(*engine, "Interview Broll 2.mov"); });
    // The wait above is the real test; this line only counts and prints it.
    check(true, "uploading the same name again keeps both (Interview Broll 2.mov)");
}

void searchAndPause(Run& run) {
    AppModel* model = run.first;
    // The results are read in the same task, so search() must have filled them when it returns.
    // The lower-case term has to match both "Interview Broll.mov" and "Interview Broll 2.mov",
    // which uploads() left behind.
    const size_t found = onMain([=] {
        model->search("broll");
        return model->searchResults().size();
    });
    check(found == 2, "search finds both copies");
    const bool cleared = onMain([=] {
        model->search("");
        return model->searchResults().empty();
    });
    check(cleared, "clearing search clears results");

    // The pause must show in three places at once: the settings, the panel state and the status
    // line. rfind() from position 0 can match only at the start, so it is a prefix test.
    const bool hour = onMain([=] {
        model->pause(3600.0);
        return model->settings().isPaused() &&
               model->panelState() == AppModel::PanelState::paused &&
               model->statusLine().rfind("Paused until", 0) == 0;
    });
    check(hour, "pause for an hour");
    const bool resumed = onMain([=] {
        model->resume();
        return !model->settings().isPaused();
    });
    check(resumed, "resume");
    const std::string line = onMain([=] {
        model->pause(std::nullopt);
        return model->statusLine();
    });
    check(line.find("tomorrow") != std::string::npos,
          "pause until tomorrow says so (" + line + ")");
    // Without this, isPaused() would already be true below and would say nothing about Low Data
    // Mode.
    onMain([=] { model->resume(); });

    const bool lowData = onMain([=] {
        model->setLowDataMode(true);
        model->applyAutoPause(true);
        return model->settings().isPaused() &&
               model->statusLine().find("Low Data Mode") != std::string::npos;
    });
    check(lowData, "Low Data Mode pauses uploads");
    // applyAutoPause() gets true in both tasks, so the Low Data Mode setting is the one thing that
    // differs between pausing and resuming.
    const bool leftLowData = onMain([=] {
        model->setLowDataMode(false);
        model->applyAutoPause(true);
        return !model->settings().isPaused();
    });
    check(leftLowData, "leaving Low Data Mode resumes");
}

// ---- Free Up Space ----

std::optional<fs::path> freeUpFolder() {
    const char* dirs = std::getenv("HC_FREEUP_DIRS");
    if (!dirs) return std::nullopt;
    const std::string list(dirs);
    // Returns the first non-empty entry of the colon-separated list. ":/a:/b" gives "/a": the
    // entry at 0 is empty, the next runs from 1 to 3. An empty value, or one of colons only, gives
    // nothing.
    for (size_t at = 0; at <= list.size();) {
        const size_t colon = std::min(list.find(':', at), list.size());
        if (colon > at) return fs::path(list.substr(at, colon - at));
        at = colon + 1;
    }
    return std::nullopt;
}

// The names a scratch folder gets; the run removes them again at the end.
const std::vector<std::string> freeUpSampleNames{"Japan Trip.mov", "Old Wedding", "Old Site",
                                                 "Fresh Edit.mov"};

// Lays out three old items and a fresh one. Fresh Edit.mov is the biggest file but keeps today's
// date, so only its age can rule it out. The smallest movie, cam-a.mov with 11000000 bytes, is
// above the 10 MB limit that freeUpSpace() sets, whether a megabyte is 1000000 or 1048576 bytes.
void writeFreeUpSamples(const fs::path& scratch) {
    constexpr int64_t old = 17280000;  // 200 days
    std::error_code ignored;
    attempt("writing the Free Up Space samples", [&] {
        writeZeros(scratch / "Japan Trip.mov", 15000000);
        fs::create_directories(scratch / "Old Wedding", ignored);
        writeZeros(scratch / "Old Wedding" / "cam-a.mov", 11000000);
        writeText(scratch / "Old Wedding" / ".notes", "call the florist");
        fs::create_directories(scratch / "Old Site", ignored);
        writeZeros(scratch / "Old Site" / "render.mov", 12000000);
        // The link makes Old Site an item that the scan lists but the move must leave in place.
        fs::create_symlink(scratch / "Old Site" / "render.mov", scratch / "Old Site" / "latest",
                           ignored);
        writeZeros(scratch / "Fresh Edit.mov", 20000000);
        // Comes after all the writing, because creating an entry in a folder sets the folder's
        // modification time to now and would undo the backdating.
        for (const fs::path& item :
             {scratch / "Japan Trip.mov", scratch / "Old Wedding" / "cam-a.mov",
              scratch / "Old Wedding", scratch / "Old Site" / "render.mov", scratch / "Old Site"}) {
            backdate(item, old);
        }
    });
}

// ["a", "b"] of the names, sorted.
std::string listed(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    std::string text = "[";
    for (size_t i = 0; i < names.size(); ++i) {
        text += (i ? ", \"" : "\"") + names[i] + "\"";
    }
    return text + "]";
}

void freeUpSpace(Run& run, const fs::path& scratch) {
    writeFreeUpSamples(scratch);
    AppModel* model = run.first;
    FreeUpController* controller = onMain([=] {
        // Changes a copy and sets it back whole, so the other settings stay as they are. The same
        // limits go to the model and to the store, so the two agree before the scan starts.
        DriveSettings settings = model->settings();
        settings.freeUpMinMonths = 3;
        settings.freeUpMinSizeMB = 10;
        model->setSettings(settings);
        SettingsStore::save(settings);
        auto* made = new FreeUpController(*model);
        made->scan();
        return made;
    });
    using Kind = FreeUpController::PhaseKind;
    waitFor("scan", 60s, [=] { return controller->phase().kind == Kind::ready; });

    struct Scanned {
        std::vector<std::string> names;
        int64_t selectedBytes;
    };
    const Scanned scanned = onMain([=] {
        Scanned s{{}, controller->selectedBytes()};
        for (const FreeUpCandidate& c : controller->candidates()) s.names.push_back(c.name);
        return s;
    });
    const std::set<std::string> expected{"Japan Trip.mov", "Old Wedding", "Old Site"};
    check(std::set<std::string>(scanned.names.begin(), scanned.names.end()) == expected,
          "scan finds old big items only (" + listed(scanned.names) + ")");
    // 26000000 is Japan Trip.mov (15000000) plus cam-a.mov (11000000). The test is "at least",
    // since .notes adds a few bytes.
    check(scanned.selectedBytes >= 26000000, "both are selected by default");

    onMain([=] { controller->move(); });
    // Failure ends the wait too, so a failed move is reported at once and not as a timeout.
    waitFor("move", 120s, [=] {
        const Kind kind = controller->phase().kind;
        return kind == Kind::done || kind == Kind::failed;
    });
    struct Moved {
        FreeUpController::Phase phase;
        std::vector<std::string> kept;
    };
    const Moved moved = onMain([=] { return Moved{controller->phase(), controller->keptOnMac()}; });
    if (moved.phase.kind == Kind::failed) {
        // Printed before the check below, whose label doesn't give the reason.
        std::fprintf(stderr, "Free Up Space: %s\n", moved.phase.text.c_str());
    }
    check(moved.phase.kind == Kind::done, "move completes");
    // symlink_status() doesn't follow links, so even a dangling link left in the original's place
    // would count as still there.
    check(!fs::exists(fs::symlink_status(scratch / "Japan Trip.mov")),
          "original moved to the Trash");
    // Grown in one string: GCC 12 may misread a chain of temporaries (-Warray-bounds).
    std::string inDrive(FreeUpController::driveFolder);
    // For a scratch folder "/tmp/fu" the copies are looked for in "fu/" below the drive folder.
    // The path must not end in a slash, as filename() would then be empty.
    inDrive.append("/").append(scratch.filename().string()).append("/");
    const std::optional<LocalNode> copy = run.engine->nodeAtPath(inDrive + "Japan Trip.mov");
    check(copy && copy->size == 15000000,
          std::string("cloud copy is in ") + FreeUpController::driveFolder);
    check(finds(*run.engine, inDrive + "Old Wedding/cam-a.mov"), "folder moved with its contents");
    check(finds(*run.engine, inDrive + "Old Wedding/.notes"),
          "hidden files inside a folder are uploaded too");
    // The folder must still be on disk, and the controller must name it, and nothing else, as
    // kept.
    check(fs::exists(scratch / "Old Site") && moved.kept == std::vector<std::string>{"Old Site"},
          "a folder holding a symbolic link stays on this computer");

    // The file is looked for straight after, so undo() must have put it back by the time it
    // returns.
    onMain([=] { controller->undo(); });
    check(fs::exists(scratch / "Japan Trip.mov"), "Put Originals Back restores the local file");

    // The scratch folder is the caller's: only what the run wrote goes.
    std::error_code ignored;
    // remove_all() does nothing for a missing name, and removes the link in Old Site without
    // following it.
    for (const std::string& name : freeUpSampleNames) fs::remove_all(scratch / name, ignored);
}

// ---- a share link ----

void shareLink(Run& run) {
    const std::optional<LocalNode> node = run.engine->nodeAtPath("Interview Broll.mov");
    if (!node) fail("the uploaded file \u201cInterview Broll.mov\u201d is gone");
    // The link is made through the engine and not the model, so the model has to refresh before
    // its list is read. The match is by id.
    const DriveShareLink link =
        attempt("creating a share link", [&] { return run.engine->createShareLink(node->id); });
    AppModel* model = run.first;
    const bool listedLink = onMain([=] {
        model->refreshTreeNow();
        const auto& shares = model->shares();
        return std::any_of(shares.begin(), shares.end(),
                           [&](const DriveShareLink& s) { return s.id == link.id; });
    });
    check(listedLink, "shared links list shows the new link");
}

// ---- the second computer ----

void secondComputer(Run& run) {
    // Every data-folder lookup from here on answers the second computer's
    // folder; the first model keeps the database it opened.
    HCPaths::setSharedOverride(run.samples / "second-mac");
    // The model has to be made after the override above, or it would open the first computer's
    // folder. This sign-in takes the other way: an address and a code instead of the browser.
    onMain([&] {
        run.second = new AppModel(true);
        run.second->setPhase(AppModel::Phase::signedOut);
        run.secondOnboarding = new OnboardingController(*run.second);
        run.secondOnboarding->setServerURL(run.server);
        run.secondOnboarding->setEmail(run.email);
        run.secondOnboarding->sendCode();
    });
    AppModel* model = run.second;
    OnboardingController* onboarding = run.secondOnboarding;

    // The script never enters a code; it waits until the controller holds both a challenge and a
    // code, which verifyCode() needs.
    waitFor(
        "code", 60s,
        [=] { return onboarding->challengeId().has_value() && !onboarding->code().empty(); },
        onError(onboarding));
    onMain([=] { onboarding->verifyCode(); });
    waitFor(
        "unlock step", 60s, [=] { return onboarding->step() == Step::unlock; },
        onError(onboarding));
    check(onMain([=] { return model->phase() == AppModel::Phase::locked; }),
          "second computer signs in locked");

    onMain([=] {
        // Eight pieces, as many as confirmRecoveryKey() counted in the real key, so a wrong number
        // of pieces can't be what is refused.
        onboarding->setRecoveryInput("JJJJ-KKKK-MMMM-NNNN-PPPP-QQQQ-RRRR-SSSS");
        onboarding->unlock();
    });
    // No onError() here: the error is what this wait is for.
    waitFor("wrong key error", 60s,
            [=] { return onboarding->error().has_value() && !onboarding->busy(); });
    const std::string error = onMain([=] { return onboarding->error().value_or(""); });
    check(error.find("recovery key") != std::string::npos, "a wrong key shows a clear error");

    // Typed the easy way: lower case, blanks for dashes.
    std::string typed = lowered(run.recoveryKey);
    std::replace(typed.begin(), typed.end(), '-', ' ');
    onMain([=] {
        // The error from the wrong key is cleared first. Left standing, it could make onError()
        // end the next wait whenever no request runs.
        onboarding->setError(std::nullopt);
        onboarding->setRecoveryInput(typed);
        onboarding->unlock();
    });
    waitFor(
        "unlocked", 60s, [=] { return model->phase() == AppModel::Phase::ready; },
        onError(onboarding));
    const std::shared_ptr<Engine> engine = onMain([=] { return model->engine(); });
    if (!engine) fail("the second computer has no engine after unlocking");
    try {
        engine->sync();
    } catch (const std::exception&) {
        // The check below shows whether the files arrived.
    }
    check(finds(*engine, "Shoot Day 2/A001.MP4"), "second computer sees the same files");

    auto signedOut = std::make_shared<std::atomic<bool>>(false);
    // The callback shares ownership of the flag, so it may run late without touching a dead local.
    onMain([=] { model->signOut([signedOut] { *signedOut = true; }); });
    waitFor("sign out", 60s, [=] { return signedOut->load(); });
    const bool gone = onMain([=] { return model->phase() == AppModel::Phase::signedOut; });
    // The phase alone wouldn't show that the stored session is gone as well.
    check(gone && !SessionStore::load(), "sign out clears the session");
}

}  // namespace

void check(bool ok, const std::string& label) {
    // fail() must not return, or the lines below would count and print a failed check as passed.
    if (!ok) fail(label);
    ++passed;
    say("  ok  " + label);
}

void run() {
    const char* server = std::getenv("HC_SERVER");
    // finish() must end the process here, since a null `server` can't be made into the string
    // below.
    if (!server || !std::getenv("HC_HOME")) {
        say("Set HC_SERVER and HC_HOME.");
        finish(2);
    }
    Run run;
    run.server = server;
    say("App self test against " + run.server);
    // A new address for each run gives a new account, which firstSync() needs to find the drive
    // empty.
    run.email = "apptest+" + lowered(makeUUID()).substr(0, 8) + "@example.com";
    // Also holds the second computer's data folder, so one removal at the end clears both.
    run.samples = fs::temp_directory_path() / ("hc-apptest-" + makeUUID());

    // The order is fixed: firstSync() provides the engine, uploads() the files that the search and
    // the share link look for, and confirmRecoveryKey() the key for the second computer.
    // secondComputer() comes last because it redirects the data folder for the whole process.
    signUpInBrowser(run);
    confirmRecoveryKey(run);
    firstSync(run);
    uploads(run);
    searchAndPause(run);
    if (const std::optional<fs::path> scratch = freeUpFolder()) {
        freeUpSpace(run, *scratch);
    } else {
        say("  skip  Free Up Space (set HC_FREEUP_DIRS)");
    }
    shareLink(run);
    secondComputer(run);

    std::error_code ignored;
    fs::remove_all(run.samples, ignored);
    say("");
    say("All " + std::to_string(passed.load()) + " app checks passed.");
    finish(0);
}

int start() {
    // The script blocks in its waits, so it needs a thread apart from the event loop that serves
    // onMain(). It is detached because finish() ends the process and nothing joins it.
    std::thread(run).detach();
    return QApplication::exec();
}

}  // namespace hc::app::AppSelfTest
