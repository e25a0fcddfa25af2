// The trigger editor: the list shown, a trigger added and edited in place, a built-in one
// switched off, and what is written back.
#include <QTableWidget>
#include <QTest>

#include "gui/qt_text.h"
#include "gui/script/frm_trigger_editor.h"
#include "settings/records.h"

// Runs one editor over three built-in triggers and one user trigger, changes cells through its
// table and reads the list back with triggers(), whose flag tells whether anything was changed.
// The steps build on each other: the row numbers, the row count and the flag at each point depend
// on the edits made before it, so a new step in the middle shifts the checks after it.
class TriggerEditorTest : public QObject {
    Q_OBJECT
private slots:
    void editsTheList() {
        std::vector<xTriggerItem> list = BuiltInTriggers();
        xTriggerItem mine;
        mine.id = u"mine";
        mine.pattern = u"# $";
        mine.sendString = u"sendln uptime";
        list.push_back(mine);
        xFrmTriggerEditor editor(list);
        QTableWidget* t = editor.table();
        QCOMPARE(t->rowCount(), 4);
        QCOMPARE(t->item(0, 1)->text(), QStringLiteral("Sys-Login-UserName"));
        QVERIFY(!(t->item(0, 4)->flags() & Qt::ItemIsEditable));  // built-in: not edited
        QVERIFY(t->item(3, 4)->flags() & Qt::ItemIsEditable);
        // Descriptions are read whole.
        for (int r = 0; r < t->rowCount(); ++r) {
            const QString description = t->item(r, 3)->text();
            // The column has to fit the text only up to 360 pixels; a longer description may be
            // cut in its cell, and the tooltip then holds it whole.
            QVERIFY(t->columnWidth(3) >= std::min(360, t->fontMetrics().horizontalAdvance(description)));
            QCOMPARE(t->item(r, 3)->toolTip(), description);
        }

        // Starts as true, so the check passes only if triggers() itself writes false.
        bool changed = true;
        std::vector<xTriggerItem> same = editor.triggers(&changed);
        QVERIFY(!changed);
        QCOMPARE(same.size(), std::size_t(4));

        t->item(0, 0)->setCheckState(Qt::Unchecked);  // a built-in switched off
        editor.addTrigger();
        QCOMPARE(t->rowCount(), 5);
        QCOMPARE(t->item(4, 1)->text(), QStringLiteral("Trig1"));
        t->item(4, 4)->setText(QStringLiteral("--More--"));
        t->item(4, 5)->setText(QStringLiteral("send \" \""));
        t->item(4, 6)->setText(QStringLiteral("128"));
        // removeSelected() acts on the current row, so the row is set first.
        t->setCurrentCell(0, 1);
        editor.removeSelected();  // a built-in stays
        QCOMPARE(t->rowCount(), 5);

        std::vector<xTriggerItem> out = editor.triggers(&changed);
        QVERIFY(changed);
        QCOMPARE(out.size(), std::size_t(5));
        QVERIFY(!out[0].enabled);
        QVERIFY(out[0].builtIn);
        QVERIFY(out[4].id == u"Trig1");
        QVERIFY(out[4].pattern == u"--More--");
        QVERIFY(out[4].sendString == u"send \" \"");
        QCOMPARE(out[4].timing, 128u);
        QVERIFY(!out[4].builtIn && out[4].enabled);

        // Row 3 is "mine"; once it is gone, Trig1 moves up from index 4 to 3.
        t->setCurrentCell(3, 1);
        editor.removeSelected();
        out = editor.triggers(&changed);
        QCOMPARE(out.size(), std::size_t(4));
        QVERIFY(out[3].id == u"Trig1");
    }
};

QTEST_MAIN(TriggerEditorTest)
#include "trigger_editor_test.moc"
