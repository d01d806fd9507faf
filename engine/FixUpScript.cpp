#include "FixUpScript.h"

#include <QProcess>

#include <signal.h>
#include <unistd.h>

bool FixUpScript::run(const QString &directory, int waitMs)
{
    QProcess script;
    script.setProcessChannelMode(QProcess::ForwardedChannels);
    script.setChildProcessModifier([] { ::setpgid(0, 0); });
    script.start(QStringLiteral("sh"), {directory + QStringLiteral("/fix.sh"), directory});
    script.closeWriteChannel();
    // A script that hangs must not hang the updater once the installation is done.
    if (script.waitForStarted(-1) && !script.waitForFinished(waitMs)) {
        ::kill(-static_cast<pid_t>(script.processId()), SIGKILL);
        script.waitForFinished(-1);
        return false;
    }
    return true;
}
