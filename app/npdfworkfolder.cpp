/*
 * Makes a uniquely named directory and keeps an flock on a file inside it for as long as the
 * object owns it. The kernel drops that lock when the process ends, however it ends, so
 * removeStale() can tell abandoned folders by trying the lock. The path and the descriptor are set
 * together once create() has succeeded and cleared together in remove().
 */
#include "npdfworkfolder.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
const char kLockName[] = "owner.lock";
// A folder is created a moment before its lock file; one without a lock file
// this old was left by a process killed in between.
const int kUnlockedGraceSeconds = 60;

QString parentOrTemp(const QString& parent)
{
    return parent.isEmpty() ? QDir::tempPath() : parent;
}

void removeTree(const QByteArray& path)
{
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(path.constData()), ignored);
}

// An flock belongs to the open file, not to its name, so it can succeed on a lock file that a
// sweep has just deleted. Comparing device and inode shows whether the path still leads to the
// locked file.
bool sameFile(int fd, const QByteArray& path)
{
    struct stat byFd;
    struct stat byPath;
    return ::fstat(fd, &byFd) == 0 && ::lstat(path.constData(), &byPath) == 0 && byFd.st_dev == byPath.st_dev
        && byFd.st_ino == byPath.st_ino && byFd.st_nlink > 0;
}
}

const char* const NPdfWorkFolder::kPrefix = "pdf-ai-bookmark-";

NPdfWorkFolder::NPdfWorkFolder() = default;

NPdfWorkFolder::~NPdfWorkFolder()
{
    remove();
}

QString NPdfWorkFolder::filePath(const QString& name) const
{
    return QDir(m_path).filePath(name);
}

bool NPdfWorkFolder::create(QString* error, const QString& parent)
{
    // An object owns at most one folder: a second call deletes the first, even if the new one then
    // cannot be made.
    remove();
    const QByteArray base = QFile::encodeName(QDir(parentOrTemp(parent)).absolutePath());
    // Another process removing stale folders can take the lock between its
    // creation and ours; the folder is gone then and a new one is made.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // mkdtemp() replaces the X's in place, so afterwards pattern holds the real folder name.
        QByteArray pattern = base + '/' + kPrefix + "XXXXXX";
        if (!::mkdtemp(pattern.data())) {
            if (error)
                *error = QStringLiteral("cannot create a temporary folder in %1: %2")
                             .arg(QFile::decodeName(base), QString::fromLocal8Bit(std::strerror(errno)));
            return false;
        }
        const QByteArray lockPath = pattern + '/' + kLockName;
        // O_CLOEXEC keeps programs started later from inheriting the descriptor, which would hold
        // the lock after this process has died.
        const int fd = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            // Deleting the tree may change errno, so it is saved for the message.
            const int saved = errno;
            removeTree(pattern);
            if (error)
                *error = QStringLiteral("cannot create %1: %2")
                             .arg(QFile::decodeName(lockPath), QString::fromLocal8Bit(std::strerror(saved)));
            return false;
        }
        // If this fails, a sweep got there first and deletes the folder itself.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && sameFile(fd, lockPath)) {
            m_path = QFile::decodeName(pattern);
            m_lockFd = fd;
            return true;
        }
        ::close(fd);
    }
    if (error)
        *error = QStringLiteral("cannot lock a temporary folder in %1").arg(QFile::decodeName(base));
    return false;
}

void NPdfWorkFolder::remove()
{
    if (m_path.isEmpty())
        return;
    // Removed while still locked, so that no other process takes it for stale.
    removeTree(QFile::encodeName(m_path));
    ::close(m_lockFd);
    m_lockFd = -1;
    m_path.clear();
}

int NPdfWorkFolder::removeStale(const QString& parent)
{
    const QDir folder(parentOrTemp(parent));
    const QStringList names = folder.entryList({ QLatin1String(kPrefix) + QLatin1Char('*') },
        QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    int removed = 0;
    for (const QString& name : names) {
        const QByteArray path = QFile::encodeName(folder.absoluteFilePath(name));
        struct stat info;
        if (::lstat(path.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
            continue;
        const QByteArray lockPath = path + '/' + kLockName;
        const int fd = ::open(lockPath.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            // A folder changed 60 seconds ago stays, one of 61 goes. Other errors, such as a
            // symbolic link in the lock's place, leave it alone.
            if (errno == ENOENT && std::time(nullptr) - info.st_mtime > kUnlockedGraceSeconds) {
                removeTree(path);
                ++removed;
            }
            continue;
        }
        // LOCK_NB makes a living owner's lock fail at once instead of waiting for that process to
        // end.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            removeTree(path);
            ++removed;
        }
        ::close(fd);
    }
    return removed;
}
