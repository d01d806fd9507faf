/*
 * Qt Test checks of the updater's windows: the changelog dialog, the summary dialog, the download
 * window opened through WindowFlow, and lookups in the Polish catalogue. init gives each test a
 * fresh TestEnvironment and an OfferedUpdates built on it; a test turns request XML into an
 * engine, opens a dialog with bare new, finds its widgets by object name, and compares texts,
 * visibility, sizes and tab order. cleanup first closes every window and runs the deletions this
 * posts, so no dialog outlives the engine it was handed. Only then does it tear down the engine,
 * the translator, the offered updates and the environment, in that order.
 */
#include "engine/WiroUpdaterEngine.h"
#include "tests/support/MessageBoxAnswerer.h"
#include "tests/support/OfferedUpdates.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/WindowRobot.h"
#include "ui/WindowFlow.h"
#include "ui/WiroChangelogDialog.h"
#include "ui/WiroDownloadDialog.h"
#include "ui/WiroSummaryDialog.h"
#include "ui/registerUpdaterResources.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTranslator>

#include <memory>

namespace {

QByteArray request(const QByteArray &name, const QByteArray &version, const QByteArray &description,
                   const QByteArray &changelog)
{
    return "<request project='wiro' name='" + name + "' type='app'><version>" + version +
           "</version><description>" + description + "</description><changelog>" + changelog +
           "</changelog><link>http://127.0.0.1/" + name + ".zip</link></request>";
}

// Looks a widget up by object name inside the named top-level window; gives nullptr when that
// window is not open or holds no such child.
template <typename Widget> Widget *find(const QString &window, const QString &name)
{
    QWidget *form = WindowRobot::window(window);
    return form ? form->findChild<Widget *>(name) : nullptr;
}

} // namespace

class TestDialogs : public QObject
{
    Q_OBJECT

private:
    // Fresh per test from init; offered is built on it and is reset before it in cleanup.
    std::unique_ptr<TestEnvironment> environment;
    std::unique_ptr<OfferedUpdates> offered;
    // Kept by the test so that dialogs given engine.get() can use it until cleanup has closed
    // them.
    std::unique_ptr<WiroUpdaterEngine> engine;
    // Set only by installCatalogue; cleanup removes it from the application only when it was set.
    std::unique_ptr<QTranslator> polish;

    void installCatalogue()
    {
        // Loads the compiled catalogue from the resources registered in initTestCase and installs
        // it application-wide, so every later tr lookup in the test sees it.
        polish = std::make_unique<QTranslator>();
        QVERIFY(polish->load(QStringLiteral(":/languages/wiro_pl_PL.qm")));
        QCoreApplication::installTranslator(polish.get());
    }

    // Closes every window of the run and lets the deletions happen: a form's deletion schedules
    // its dialog's.
    static void closeWindows()
    {
        for (QWidget *window : QApplication::topLevelWidgets())
            window->close();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // The widgets that Tab visits from the window's first focus, in order, once round.
    static QStringList tabOrder(QWidget *form)
    {
        // Focus starts only in the active window, so the walk waits for activation and otherwise
        // returns a marker that makes the caller's comparison fail with a reason.
        form->activateWindow();
        if (!QTest::qWaitForWindowActive(form))
            return {QStringLiteral("<window not active>")};
        QStringList order;
        // The walk stops at the first name met twice, when Tab has gone once round; a changelog
        // window with three buttons records three names and its fourth focus, the first button
        // again, ends the loop. Eight presses bound the walk if focus never returns to a name
        // already seen.
        for (int press = 0; press < 8; ++press) {
            QWidget *focused = QApplication::focusWidget();
            if (!focused)
                return order << QStringLiteral("<no focus>");
            if (order.contains(focused->objectName()))
                break;
            order << focused->objectName();
            QTest::keyClick(focused, Qt::Key_Tab);
        }
        // Because the last Tab wrapped round, focus rests again on the first widget in the chain;
        // keyboardReachesEveryButton presses Space on that widget.
        return order;
    }

private slots:
    // Registered once for the whole run, so the catalogue path under ":/languages" can be loaded
    // by any test.
    void initTestCase() { registerUpdaterResources(); }

    void init()
    {
        environment = std::make_unique<TestEnvironment>();
        offered = std::make_unique<OfferedUpdates>(*environment);
    }

    void cleanup()
    {
        closeWindows();
        // Any window left open here would still point at the engine reset next.
        QVERIFY(QApplication::topLevelWidgets().isEmpty());
        engine.reset();
        if (polish)
            QCoreApplication::removeTranslator(polish.get());
        polish.reset();
        offered.reset();
        environment.reset();
    }

    void changelogWindow_data()
    {
        // texts holds, in order: the window title, the toggle's text while closed, the two
        // download buttons, and the toggle's text while open.
        QTest::addColumn<bool>("inPolish");
        QTest::addColumn<QStringList>("texts");
        QTest::newRow("without the catalogue")
            << false
            << QStringList{"Update", "Show changelog", "Download now", "Download later",
                           "Hide changelog"};
        QTest::newRow("with the catalogue")
            << true
            << QStringList{"Aktualizuj", "Pokaż listę zmian", "Pobierz teraz", "Pobierz później",
                           "Ukryj listę zmian"};
    }

    void changelogWindow()
    {
        QFETCH(bool, inPolish);
        QFETCH(QStringList, texts);
        if (inPolish)
            installCatalogue();
        engine = offered->engine(request("core", "2.0", "Core", "Fixes"));
        QVERIFY(engine);
        // Not owned by the test; cleanup's closeWindows closes it and runs its deletion.
        new WiroChangelogDialog(engine.get());

        const QString name = QStringLiteral("Updater_Changelog_MainWindow");
        QWidget *form = WindowRobot::window(name);
        QVERIFY(form);
        auto *toggle = find<QPushButton>(name, "Updater_Changelog_ViewChangelog");
        auto *details = find<QPlainTextEdit>(name, "Updater_Changelog_Details");
        QCOMPARE(form->windowTitle(), texts.at(0));
        QCOMPARE(toggle->text(), texts.at(1));
        QCOMPARE(find<QPushButton>(name, "Updater_Changelog_DownloadNow")->text(), texts.at(2));
        QCOMPARE(find<QPushButton>(name, "Updater_Changelog_DownloadLater")->text(), texts.at(3));
        QVERIFY(!details->isVisible());
        // Style sheets are never translated.
        QVERIFY(toggle->styleSheet().startsWith("border: 0px;\nbackground: transparent;"));
        QCOMPARE(find<QLabel>(name, "label_2")->styleSheet(), QStringLiteral("font-weight: bold;"));
        // Only the height can change: the width stays 450.
        QCOMPARE(form->minimumWidth(), 450);
        QCOMPARE(form->maximumWidth(), 450);
        // Remembered so the open changelog can be shown to make the window taller, not wider.
        const int closedHeight = form->height();

        // The first click shows the details and relabels the toggle; the second restores both, and
        // the width stays fixed throughout.
        toggle->click();
        QVERIFY(details->isVisible());
        QCOMPARE(toggle->text(), texts.at(4));
        QVERIFY(form->height() > closedHeight);
        toggle->click();
        QVERIFY(!details->isVisible());
        QCOMPARE(toggle->text(), texts.at(1));
        QCOMPARE(form->width(), 450);
    }

    // Most entries are stored without a comment and "nc" lookups fall back to them; the three
    // texts with their own comment are stored with it. Empty translations show the source text.
    void catalogueLookups_data()
    {
        // Each row is one QCoreApplication::translate call: context, source text, disambiguation
        // comment, and the text expected back.
        QTest::addColumn<QByteArray>("context");
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("comment");
        QTest::addColumn<QString>("shown");
        QTest::newRow("nc") << QByteArray("translation") << QByteArray("Show changelog")
                            << QByteArray("nc") << QStringLiteral("Pokaż listę zmian");
        // The name follows the text: the translation keeps the blank before it.
        QTest::newRow("trailing blank")
            << QByteArray("translation") << QByteArray("Failed installing package ")
            << QByteArray("nc") << QStringLiteral("Błąd podczas instalowania paczki ");
        QTest::newRow("box title") << QByteArray("translation") << QByteArray("Update")
                                   << QByteArray("program update") << QStringLiteral("Aktualizuj");
        QTest::newRow("log line") << QByteArray("translation")
                                  << QByteArray("Installing package %1:")
                                  << QByteArray(
                                         "status information about currently installed package")
                                  << QStringLiteral("Zainstalowano pakiet %1:");
        QTest::newRow("rollback") << QByteArray("translation") << QByteArray("Rollback update")
                                  << QByteArray(
                                         "restoring application to state before installing update")
                                  << QStringLiteral("Cofanie aktualizacji");
        QTest::newRow("mended: połączenia")
            << QByteArray("translation")
            << QByteArray("Couldn't connect to update server. Check your internet connection.")
            << QByteArray("nc")
            << QStringLiteral("Nie można nawiązać połączenia z serwerem aktualizacji. Sprawdź "
                              "swoje połączenie internetowe.");
        QTest::newRow("mended: the archive")
            << QByteArray("translation") << QByteArray("Unable to open update archive")
            << QByteArray("nc") << QStringLiteral("Nie można otworzyć archiwum aktualizacji");
        QTest::newRow("once untranslated")
            << QByteArray("translation") << QByteArray("Wrong project!") << QByteArray("nc")
            << QStringLiteral("Niewłaściwy projekt!");
        QTest::newRow("once untranslated, with placeholders")
            << QByteArray("translation") << QByteArray("Cannot create file %1 (%2)")
            << QByteArray("nc") << QStringLiteral("Nie można utworzyć pliku %1 (%2)");
        // A null QByteArray here means no comment at all: catalogueLookups then passes nullptr
        // rather than an empty string.
        QTest::newRow("form") << QByteArray("Updater_Summary_MainWindow") << QByteArray("Close")
                              << QByteArray() << QStringLiteral("Zamknij");
        QTest::newRow("download error title")
            << QByteArray("WiroDownloadDialog") << QByteArray("Update") << QByteArray()
            << QStringLiteral("Aktualizuj");
    }

    void catalogueLookups()
    {
        QFETCH(QByteArray, context);
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, comment);
        QFETCH(QString, shown);
        installCatalogue();
        // isNull, not isEmpty, picks nullptr: QByteArray("") would be non-null and would be passed
        // as an empty comment.
        QCOMPARE(QCoreApplication::translate(context.constData(), text.constData(),
                                             comment.isNull() ? nullptr : comment.constData()),
                 shown);
    }

    void changelogText_data()
    {
        // The expected text is, for each update, its description, a translated heading holding the
        // version, and its changelog, one per line, with updates separated by a blank line; an
        // empty description leaves the text starting with a newline.
        QTest::addColumn<QByteArray>("requests");
        QTest::addColumn<QString>("text");
        QTest::newRow("one update")
            << request("core", "2.0", "Core", "Fixes") << "Core\nZmiany w wersji 2.0\nFixes";
        QTest::newRow("two updates")
            << request("core", "2.0", "Core", "Fixes") + request("emo", "1.1", "Emoticons", "New")
            << "Core\nZmiany w wersji 2.0\nFixes\n\nEmoticons\nZmiany w wersji 1.1\nNew";
        QTest::newRow("empty description")
            << request("core", "2.0", "", "Fixes") << "\nZmiany w wersji 2.0\nFixes";
        QTest::newRow("non-ASCII text")
            << request("core", "2.0-β", "Rdzeń", "Poprawki:\n– żółć")
            << QStringLiteral("Rdzeń\nZmiany w wersji 2.0-β\nPoprawki:\n– żółć");
    }

    void changelogText()
    {
        QFETCH(QByteArray, requests);
        QFETCH(QString, text);
        // Installed before the dialog is built, since the expected heading is in Polish.
        installCatalogue();
        engine = offered->engine(requests);
        QVERIFY(engine);
        new WiroChangelogDialog(engine.get());
        QCOMPARE(find<QPlainTextEdit>("Updater_Changelog_MainWindow", "Updater_Changelog_Details")
                     ->toPlainText(),
                 text);
    }

    void downloadErrorBox()
    {
        installCatalogue();
        // No resource is set for /core.zip in this test, and the box that follows is expected to
        // report a 404 while downloading "Core", the update's description.
        engine = offered->engine(request("core", "2.0", "Core", "Fixes"));
        QVERIFY(engine);
        // Created before the flow starts so that it is already answering when the box opens.
        MessageBoxAnswerer answerer;
        WindowFlow flow(engine.get(), true);
        flow.start();
        QVERIFY(WindowRobot::window("Updater_Download_MainWindow"));
        // The box comes only after the request fails, asynchronously, hence the retrying
        // comparison.
        QTRY_COMPARE(answerer.boxes().size(), 1);
        const MessageBoxAnswerer::Box box = answerer.boxes().first();
        // The update by its description, what the failure means, and the button, in Polish.
        QCOMPARE(box.title, QStringLiteral("Aktualizuj"));
        QCOMPARE(box.text, QStringLiteral("Błąd 404 (Not Found) podczas pobierania Core\n\n"
                                          "Twoja instalacja pozostała bez zmian. Spróbuj ponownie "
                                          "później."));
        QCOMPARE(box.icon, QMessageBox::Critical);
        // No window is expected behind the box.
        QCOMPARE(box.windowsBehind, QStringList());
        QCOMPARE(box.buttonTexts, QStringList{"OK"});
    }

    void summaryWindow_data()
    {
        QTest::addColumn<bool>("succeeded");
        QTest::addColumn<bool>("inPolish");
        QTest::addColumn<QStringList>("texts");
        QTest::newRow("success") << true << false
                                 << QStringList{"Installation complete",
                                                "To complete the update process please restart "
                                                "Wiro instant messenger."};
        QTest::newRow("success, in Polish")
            << true << true
            << QStringList{"Aktualizacje zainstalowane pomyślnie",
                           "By zakończyć proces instalacji należy uruchomić ponownie komunikator."};
        QTest::newRow("failure") << false << false
                                 << QStringList{"Installation failed",
                                                "Please reinstall application with package from "
                                                "official web page"};
        QTest::newRow("failure, in Polish")
            << false << true
            << QStringList{"Aktualizacja nie powiodła się",
                           "Zainstaluj aplikację ponownie z pakietu pobranego z oficjalnej strony "
                           "internetowej"};
    }

    void summaryWindow()
    {
        QFETCH(bool, succeeded);
        QFETCH(bool, inPolish);
        QFETCH(QStringList, texts);
        if (inPolish)
            installCatalogue();
        // The engine comes from an empty request; the summary dialog is built without it.
        engine = offered->engine(QByteArray());
        QVERIFY(engine);
        new WiroSummaryDialog(
            QString(), succeeded,
            WindowFlow::summaryInstruction(succeeded ? InstallationRun::Outcome::Installed
                                                     : InstallationRun::Outcome::NotTakenBack));

        const QString name = QStringLiteral("Updater_Summary_MainWindow");
        auto *status = find<QLabel>(name, "Updater_Summary_Status");
        QVERIFY(status);
        QCOMPARE(status->text(), texts.at(0));
        QCOMPARE(status->styleSheet(), QStringLiteral("font-weight: bold;"));
        QCOMPARE(find<QLabel>(name, "Updater_Summary_Instruction")->text(), texts.at(1));
        auto *details = find<QPlainTextEdit>(name, "Updater_Summary_Details");
        QVERIFY(details->isVisible());
        QVERIFY(details->isReadOnly());
        // The dialog was given an empty log, so the details start empty.
        QCOMPARE(details->toPlainText(), QString());
        // "View details" hides and shows the log.
        auto *viewDetails = find<QPushButton>(name, "Updater_Summary_ViewDetails");
        viewDetails->click();
        QVERIFY(!details->isVisible());
        viewDetails->click();
        QVERIFY(details->isVisible());
        // Freely resizable.
        QWidget *form = WindowRobot::window(name);
        // Unlike the changelog window, whose width is pinned at 450, the summary has no width
        // bound.
        QCOMPARE(form->maximumWidth(), QWIDGETSIZE_MAX);
    }

    void summaryTellsThatCloseWasChosen()
    {
        engine = offered->engine(QByteArray());
        QVERIFY(engine);
        auto *summary = new WiroSummaryDialog(QString(), true, QString());
        // The spy connects before the click so the single emission from the Restart button is
        // counted.
        QSignalSpy chosen(summary, &WiroSummaryDialog::closeChosen);
        find<QAbstractButton>("Updater_Summary_MainWindow", "Updater_Summary_Restart")->click();
        QCOMPARE(chosen.size(), 1);
    }

    void keyboardReachesEveryButton()
    {
        // The same engine also drives the WindowFlow at the end of this test, whose download
        // targets /core.zip.
        engine = offered->engine(request("core", "2.0", "Core", "Fixes"));
        QVERIFY(engine);
        new WiroChangelogDialog(engine.get());
        QWidget *changelog = WindowRobot::window("Updater_Changelog_MainWindow");
        QCOMPARE(tabOrder(changelog),
                 (QStringList{"Updater_Changelog_ViewChangelog", "Updater_Changelog_DownloadNow",
                              "Updater_Changelog_DownloadLater"}));
        // Space presses the focused button: the changelog opens and joins the tab chain.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        QVERIFY(find<QPlainTextEdit>("Updater_Changelog_MainWindow", "Updater_Changelog_Details")
                    ->isVisible());
        QCOMPARE(tabOrder(changelog),
                 (QStringList{"Updater_Changelog_ViewChangelog", "Updater_Changelog_DownloadNow",
                              "Updater_Changelog_DownloadLater", "Updater_Changelog_Details"}));
        // Closed so that the next window lookup finds only the summary.
        closeWindows();

        new WiroSummaryDialog(QString(), true, QString());
        QWidget *summary = WindowRobot::window("Updater_Summary_MainWindow");
        QCOMPARE(tabOrder(summary),
                 (QStringList{"Updater_Summary_ViewDetails", "Updater_Summary_Restart",
                              "Updater_Summary_Details"}));
        closeWindows();

        // The download window's one button; Space cancels and closes it.
        TestHttpServer::Resource stalled;
        // A resource that never answers keeps the download window open while its tab order is
        // read.
        stalled.neverAnswer = true;
        environment->http().setResource("/core.zip", stalled);
        WindowFlow flow(engine.get(), true);
        flow.start();
        QWidget *download = WindowRobot::window("Updater_Download_MainWindow");
        QCOMPARE(tabOrder(download), QStringList{"Updater_Download_Cancel"});
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        // The window goes after the cancel is handled, so the check retries until it has gone.
        QTRY_VERIFY(!WindowRobot::window("Updater_Download_MainWindow"));
    }
};

// QTEST_MAIN builds a QApplication, which the widget tests need.
QTEST_MAIN(TestDialogs)
#include "tst_dialogs.moc"
