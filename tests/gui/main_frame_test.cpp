// The main frame opens titled "Taliko" and closes cleanly.
#include <QApplication>
#include <QTest>

#include "gui/app/main_frame.h"

class MainFrameTest : public QObject {
    Q_OBJECT
private slots:
    void opensAndCloses() {
        auto* frame = new CMainFrame;
        frame->setAttribute(Qt::WA_DeleteOnClose);
        QPointer<CMainFrame> guard(frame);
        frame->show();
        QVERIFY(QTest::qWaitForWindowExposed(frame));
        QCOMPARE(frame->windowTitle(), QStringLiteral("Taliko"));
        QVERIFY(frame->close());
        QTRY_VERIFY(guard.isNull());
    }
};

QTEST_MAIN(MainFrameTest)
#include "main_frame_test.moc"
