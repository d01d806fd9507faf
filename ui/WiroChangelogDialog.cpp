/*
 * Builds the first updater window from a loaded form, wires its three buttons, and fills a hidden
 * text box with the text changelogText builds from the engine's updates. The form holds the
 * lifetime: WA_DeleteOnClose deletes it when closed, and its destroyed signal schedules this
 * object's deletion, so close() ends both. The toggle flips the box's visibility and the button's
 * label, then refits the window.
 */
#include "WiroChangelogDialog.h"

#include "catalogue/translated.h"
#include "engine/WiroUpdaterEngine.h"
#include "ui/loadForm.h"

#include <QPlainTextEdit>
#include <QPushButton>

namespace {

QString fromUtf8(const std::string &bytes)
{
    // The length is passed explicitly, so the bytes need no terminating null and embedded nulls
    // are kept.
    return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

} // namespace

WiroChangelogDialog::WiroChangelogDialog(WiroUpdaterEngine *updaterEngine)
    : engine(updaterEngine), form(loadForm(QStringLiteral(":/res/Changelog.ui")))
{
    connect(form, &QObject::destroyed, this, &QObject::deleteLater);
    toggleButton =
        form->findChild<QPushButton *>(QStringLiteral("Updater_Changelog_ViewChangelog"));
    connect(toggleButton, &QPushButton::clicked, this, &WiroChangelogDialog::toggleChangelog);
    auto *downloadNowButton =
        form->findChild<QPushButton *>(QStringLiteral("Updater_Changelog_DownloadNow"));
    connect(downloadNowButton, &QPushButton::clicked, this,
            &WiroChangelogDialog::downloadNowChosen);
    auto *downloadLaterButton =
        form->findChild<QPushButton *>(QStringLiteral("Updater_Changelog_DownloadLater"));
    connect(downloadLaterButton, &QPushButton::clicked, this,
            &WiroChangelogDialog::downloadLaterChosen);
    details = form->findChild<QPlainTextEdit *>(QStringLiteral("Updater_Changelog_Details"));
    details->setPlainText(changelogText(*engine));
    // Hidden at first, so the window opens small; toggleChangelog reveals it.
    details->setVisible(false);

    form->setAttribute(Qt::WA_DeleteOnClose);
    form->adjustSize();
    form->setVisible(true);
}

QString WiroChangelogDialog::changelogText(const WiroUpdaterEngine &engine)
{
    QString text;
    const QVector<Update *> updates = engine.getUpdates();
    for (const Update *update : updates) {
        // The separator goes only between updates, so two updates give "d1\nZmiany w wersji
        // v1\nc1\n\nd2\n…"; no updates give an empty box.
        if (!text.isEmpty())
            text += QStringLiteral("\n\n");
        // The heading is Polish whatever the language: it is not translated.
        text += fromUtf8(update->getDescription()) + u'\n' + QStringLiteral("Zmiany w wersji ") +
                fromUtf8(update->getVersion()) + u'\n' + fromUtf8(update->getChangelog());
    }
    return text;
}

void WiroChangelogDialog::close()
{
    form->close();
}

void WiroChangelogDialog::toggleChangelog()
{
    if (details->isVisible()) {
        details->setVisible(false);
        toggleButton->setText(translated("translation", "Show changelog"));
    } else {
        details->setVisible(true);
        toggleButton->setText(translated("translation", "Hide changelog"));
    }
    // Without this the window would keep its old size, clipping the box or leaving empty space.
    form->adjustSize();
}
