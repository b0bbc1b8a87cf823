#pragma once

// The panel's search mode: a field whose every change searches the drive's
// names through the model, and under it a hint, up to eight results, or a
// line saying nothing matched. Return reveals the first result in the file
// manager and closes the panel.

#include <QAbstractButton>
#include <QLineEdit>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

#include "Mirror/LocalNode.h"
#include "Model/AppModel.h"
#include "Panel/PanelActions.h"

class QVBoxLayout;

namespace hc::app {

class PanelSearch : public QWidget {
    Q_OBJECT
  public:
    enum class Below { hint, results, nothing };

    PanelSearch(AppModel& model, const PanelActions& actions, QWidget* parent = nullptr);

    QLineEdit* field() const { return field_; }
    QString query() const { return field_->text(); }
    Below below() const { return below_; }
    // The result rows shown now, in order.
    std::vector<QWidget*> rows() const;

    // Rereads the model's results.
    void refresh();
    // Empties the field without searching, then clears the model's results.
    void clear();
    // Return in the field.
    void submit();

  private:
    AppModel& model_;
    const PanelActions& actions_;
    QLineEdit* field_;
    QVBoxLayout* below_layout_;
    Below below_ = Below::hint;
    std::vector<std::string> shownIds_;
    QString shownQuery_;
    bool built_ = false;
};

}  // namespace hc::app
