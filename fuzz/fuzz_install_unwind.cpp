// A generated package installed into a small installation (the messenger, a library, a file,
// links to a file, to a directory outside and to nothing), then taken back: whatever the
// manifest does, nothing outside the installation changes, and after unwind the installation
// is exactly as before, contents, modes and link targets alike.
// The input is the manifest: three bytes an element (path, name and action, each picked from a
// small vocabulary), after a first byte that picks the payload's form.
#include "package/InstallJournal.h"
#include "package/InstallationState.h"
#include "package/WiroUpdatePackage.h"
#include "tests/support/PackageSandbox.h"

#include <QFile>
#include <QFileInfo>

#include <cstdint>
#include <cstdlib>

namespace {

const QByteArray names[] = {"",     "lib",    "wiro",  "linked", "alias", "dangling",
                            "file", "x",      "..",    ".",      "sub",   "sub/deep",
                            "old",  "unwind", "lib/a", "/",      "a"};
const QByteArray actions[] = {"add", "remove", "keep", "ADD", "", "Remove"};

template <typename T, std::size_t n> const T &pick(const T (&choices)[n], std::uint8_t byte)
{
    return choices[byte % n];
}

// Flushes make no difference to a run that nothing interrupts: they are left out, for speed.
class UnflushedFiles : public JournalFileSystem
{
public:
    int fsync(int) override { return 0; }
    int fdatasync(int) override { return 0; }
    int syncfs(int) override { return 0; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const bool inMemory = [] {
        if (QFileInfo(QStringLiteral("/dev/shm")).isWritable())
            qputenv("TMPDIR", "/dev/shm");
        return true;
    }();
    Q_UNUSED(inMemory)
    static UnflushedFiles files;
    if (size == 0 || size > 3 * 24 + 1)
        return 0;

    PackageSandbox sandbox;
    sandbox.writeFile(sandbox.installed("lib/a"), "library");
    sandbox.writeFile(sandbox.installed("file"), "a file");
    sandbox.writeFile(sandbox.installed("old"), "old");
    sandbox.writeFile(sandbox.path("outside/kept"), "outside");
    QFile::link(sandbox.path("outside"), sandbox.installed("linked"));
    QFile::link("lib/a", sandbox.installed("alias"));
    QFile::link("nowhere", sandbox.installed("dangling"));

    QByteArray elements;
    for (std::size_t at = 1; at + 3 <= size; at += 3)
        elements += PackageSandbox::fileElement(pick(names, data[at]), pick(names, data[at + 1]),
                                                pick(actions, data[at + 2]));
    const auto update = PackageSandbox::update("abc");
    QList<PackageSandbox::Entry> entries{{"abc.xml", PackageSandbox::manifest(*update, elements)}};
    // The payload covers most paths the vocabulary can name, in one of a few forms.
    const QList<QByteArray> payload{"x",   "lib/a", "file",     "sub/deep/x", "old/x",
                                    "old", "alias", "unwind/x", "a",          "lib/x"};
    for (const QByteArray &name : payload) {
        if ((data[0] >> (payload.indexOf(name) % 8)) & 1)
            entries.append({name, "new " + name});
    }
    if (!sandbox.writeArchive(*update, entries))
        std::abort();

    const auto before = PackageSandbox::snapshot(sandbox.installDir());
    const auto outside = PackageSandbox::snapshot(sandbox.path("outside"));
    const auto home = PackageSandbox::snapshot(sandbox.homeDir());
    {
        InstallJournal journal(InstallationState::journalPath(sandbox.installDir()), files);
        WiroUpdatePackage package(update.get(), sandbox.arguments(), sandbox.homeDir(), &journal);
        QStringList fileList;
        package.install(sandbox.downloadDir(), fileList);
        if (PackageSandbox::snapshot(sandbox.path("outside")) != outside)
            std::abort();
        if (!package.unwind(sandbox.downloadDir()))
            std::abort();
        journal.finish();
    }
    if (PackageSandbox::fullSnapshot(sandbox.installDir()) != before ||
        PackageSandbox::snapshot(sandbox.path("outside")) != outside ||
        PackageSandbox::snapshot(sandbox.homeDir()) != home)
        std::abort();
    return 0;
}
