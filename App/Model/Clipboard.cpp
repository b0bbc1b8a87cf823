/*
 * Puts text on the system clipboard through Qt. The timed form goes through the plain copy, then
 * compares before it clears.
 */
#include "Model/Clipboard.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMimeData>
#include <QTimer>

namespace hc::app::Clipboard {

void copy(const QString& text, bool secret) {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return;
    QClipboard* clipboard = QGuiApplication::clipboard();
    auto* data = new QMimeData;
    data->setText(text);
    if (secret) data->setData(QString::fromLatin1(secretHintType), QByteArray(secretHintValue));
    clipboard->setMimeData(data);
}

void copySecretFor(const QString& text, std::chrono::milliseconds keep) {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return;
    copy(text, true);
    QTimer::singleShot(keep, QCoreApplication::instance(), [text] {
        QClipboard* board = QGuiApplication::clipboard();
        // The comparison is by text alone, so the same text copied again in the meantime is still
        // cleared by the earlier timer.
        if (board->text() == text) board->clear();
    });
}

}  // namespace hc::app::Clipboard
