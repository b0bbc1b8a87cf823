#pragma once

// The two-line layout of a recovery key: a key of eight dash-separated groups
// becomes its first four groups and its last four, each joined by single
// dashes, on two lines. Empty groups (doubled dashes) are dropped first; a key
// of any other number of groups comes back unchanged.

#include <QString>

namespace hc::KeyFormat {

QString twoLines(const QString& key);

}  // namespace hc::KeyFormat
