#pragma once

// A panel over a snapshot model (inert: the test fills its properties) in a
// fresh data folder, with actions that record what the panel asked for.

#include <QAbstractButton>
#include <QMenu>
#include <QTest>

#include <memory>
#include <string>
#include <vector>

#include "App/Support/EventLoop.h"
#include "App/Support/Harness.h"
#include "FreeUp/FreeUpFixture.h"
#include "Panel/PanelView.h"

namespace paneltest {

using namespace freeuptest;
using namespace hc;
using namespace hc::app;
using hctest::app::findByText;
using hctest::app::render;

// What the panel asked of the application, in order: "close",
// "settings:<pane>", "onboarding:<step>", "freeUp", "choose".
struct ActionLog {
    std::vector<std::string> calls;
    PanelActions actions() {
        PanelActions a;
        a.close = [this] { calls.push_back("close"); };
        a.showSettings = [this](const QString& p) {
            calls.push_back("settings:" + p.toStdString());
        };
        a.showOnboarding = [this](const QString& s) {
            calls.push_back("onboarding:" + s.toStdString());
        };
        a.showFreeUp = [this] { calls.push_back("freeUp"); };
        a.chooseFilesToUpload = [this] { calls.push_back("choose"); };
        return a;
    }
};

inline TransferRecord upload(const std::string& id, const std::string& name, int64_t total,
                             int64_t done, TransferRecord::State state) {
    TransferRecord r;
    r.id = id;
    r.name = name;
    r.total = total;
    r.done = done;
    r.state = state;
    return r;
}

inline std::vector<TransferRecord> uploads(int count) {
    std::vector<TransferRecord> list;
    for (int i = 0; i < count; ++i) {
        list.push_back(upload("t" + std::to_string(i), "file " + std::to_string(i) + ".mov",
                              1'000'000, 250'000, TransferRecord::State::active));
    }
    return list;
}

// The visible texts of the menu's actions, separators as "-".
inline std::vector<std::string> menuTexts(QMenu& menu) {
    std::vector<std::string> texts;
    for (QAction* a : menu.actions()) {
        if (!a->isVisible()) continue;
        texts.push_back(a->isSeparator() ? "-" : a->text().toStdString());
    }
    return texts;
}

inline QAction* menuAction(QMenu& menu, const QString& text) {
    for (QAction* a : menu.actions()) {
        if (a->text() == text) return a;
        if (a->menu()) {
            if (QAction* inner = menuAction(*a->menu(), text)) return inner;
        }
    }
    return nullptr;
}

// A visible widget of `root` with this text (a label, button or field), or
// null.
template <class T = QWidget>
T* shown(QWidget& root, const QString& text) {
    for (T* child : root.findChildren<T*>()) {
        if (!hctest::app::onShow(root, *child)) continue;
        if (auto* label = qobject_cast<QLabel*>(child); label && label->text() == text)
            return child;
        if (auto* button = qobject_cast<QAbstractButton*>(child);
            button && button->text() == text) {
            return child;
        }
    }
    return nullptr;
}

class PanelTest : public FreeUpTest {
  protected:
    void SetUp() override {
        FreeUpTest::SetUp();
        hctest::app::application();
    }
    void TearDown() override {
        view.reset();
        FreeUpTest::TearDown();
    }

    // A snapshot model, ready, its first sync done, online, not paused, with
    // an account of 2 TB holding 1 TB in 2,814 files.
    AppModel& snapshot() {
        view.reset();
        AppModel& m = build(true);
        m.setPhase(AppModel::Phase::ready);
        m.setFirstSyncDone(true);
        m.setAccount(account(2'000'000'000'000, 1'000'000'000'000));
        m.setFileCount(2814);
        return m;
    }
    static Account account(int64_t quota, int64_t used) {
        Account a;
        a.id = "acct";
        a.email = "a@example.com";
        a.quotaBytes = quota;
        a.usedBytes = used;
        return a;
    }
    // Settings paused for an hour from now (the real clock the pause
    // control and the model read).
    static DriveSettings paused() {
        DriveSettings s;
        s.pausedUntil = Clock::nowMs() + 3'600'000;
        return s;
    }

    PanelView& panel() {
        view = std::make_unique<PanelView>(*model, log.actions());
        render(*view);
        return *view;
    }

    ActionLog log;
    std::unique_ptr<PanelView> view;
};

}  // namespace paneltest
