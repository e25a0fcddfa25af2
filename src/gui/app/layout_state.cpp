/*
 * Keeps one file path for the whole process and opens that file afresh for each read or write of a
 * layout value. SetFile must come first: with an empty path, Value returns an invalid QVariant and
 * SetValue does nothing.
 */
#include "gui/app/layout_state.h"

#include <QFile>
#include <QSettings>

namespace {
QString& StateFile() {
    static QString path;
    return path;
}
}  // namespace

void xLayoutState::SetFile(const QString& path) { StateFile() = path; }

QString xLayoutState::File() { return StateFile(); }

QVariant xLayoutState::Value(const QString& key) {
    if (StateFile().isEmpty()) return {};
    QSettings state(StateFile(), QSettings::IniFormat);
    if (state.status() != QSettings::NoError) return {};
    return state.value(key);
}

void xLayoutState::SetValue(const QString& key, const QVariant& value) {
    if (StateFile().isEmpty()) return;
    {
        // The probe has a scope of its own, so it is gone before the file is opened again for
        // writing.
        QSettings probe(StateFile(), QSettings::IniFormat);
        // A file that does not read is not added to: it is started anew.
        if (probe.status() == QSettings::FormatError) QFile::remove(StateFile());
    }
    QSettings state(StateFile(), QSettings::IniFormat);
    state.setValue(key, value);
    state.sync();
}
