/*
 * Turns one drive item into menu entries, each a title and a closure, and puts them into a QMenu.
 * Which entries appear is settled when entries() reads the mirror; what a click can do is settled
 * later, when the closure asks for the engine, the streaming model or the share again. The
 * closures hold the model by bare pointer and the item by value, so the model must outlive the
 * menu.
 */
#include "Panel/StreamingItemMenu.h"

#include <QMenu>
#include <QPointer>
#include <QTimer>

#include "Drive/StreamingModel.h"
#include "Model/AppModel.h"

namespace hc::app {

namespace {

// The streaming support the model works with, when it is the application's.
StreamingModel* streamingOf(AppModel& model) {
    return dynamic_cast<StreamingModel*>(&model.streaming());
}

}  // namespace

void StreamingItemMenu::reveal(AppModel& model, const LocalNode& node) {
    // The zero timer runs the lambda from the event loop, once the current handler has returned.
    // With the model as context object it is dropped if the model dies first.
    QPointer<AppModel> owner(&model);
    QTimer::singleShot(0, &model, [owner, node] {
        if (owner) owner->openInFinder(node);
    });
}

std::vector<StreamingItemMenu::Entry> StreamingItemMenu::entries(AppModel& model,
                                                                 const LocalNode& node,
                                                                 std::function<void()> close) {
    std::vector<Entry> out;
    AppModel* m = &model;
    out.push_back(
        {QString::fromLatin1(node.isFolder ? openFolderTitle : showFileTitle), [m, node, close] {
             reveal(*m, node);
             if (close) close();
         }});
    out.push_back({QString(), nullptr});

    const bool kept = model.mirror()->isPinned(node.id);
    // The click uses the captured `kept`, so it does what the title said even if the pin changed
    // while the menu was open.
    out.push_back({QString::fromLatin1(kept ? dontKeepTitle : keepTitle), [m, node, kept] {
                       if (StreamingModel* s = streamingOf(*m)) s->keepOnMac(node, !kept);
                   }});
    if (node.isFolder) {
        out.push_back({QString::fromUtf8(requestTitle), [m, node] {
                           if (m->engine()) m->makeRequestLink(node.id);
                       }});
        return out;
    }
    out.push_back({QString::fromLatin1(copyLinkTitle), [m, node] {
                       StreamingModel* s = streamingOf(*m);
                       if (m->engine() && s) s->copyShareLink(node);
                   }});
    if (model.mirror()->shareForNode(node.id)) {
        out.push_back({QString::fromLatin1(turnOffLinkTitle), [m, node] {
                           StreamingModel* s = streamingOf(*m);
                           // The link may have gone since the menu opened.
                           if (m->engine() && s && m->mirror()->shareForNode(node.id)) {
                               s->turnOffShareLink(node);
                           }
                       }});
    }
    return out;
}

void StreamingItemMenu::fill(QMenu& menu, AppModel& model, const LocalNode& node,
                             std::function<void()> close) {
    menu.clear();
    for (Entry& entry : entries(model, node, std::move(close))) {
        // The divider's function is empty and calling it would throw, so it gets no connection.
        if (entry.title.isEmpty()) {
            menu.addSeparator();
            continue;
        }
        QAction* action = menu.addAction(entry.title);
        QObject::connect(action, &QAction::triggered, &menu,
                         [run = std::move(entry.action)] { run(); });
    }
}

}  // namespace hc::app
