/*
 * Turns a desktop entry's Exec line and a list of URLs into argument lists, and starts each list
 * as a detached process. The line is first cut into tokens made of pieces, which keep literal text
 * apart from field codes and remember quoting. execArguments checks those tokens once, converts
 * the URLs to paths or encoded links, then fills in the same tokens for each run and resolves the
 * program. Whatever it cannot accept leaves as a thrown Error, so a returned list has passed every
 * check. launchApplication adds the working folder and the process start; the icon lookup stands
 * apart from both.
 */
#include "Platform/Desktop/ApplicationLaunch.h"

#include "Platform/Core/Paths.h"
#include "Platform/Desktop/HotKeys.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

namespace platform {

namespace {

// Being noreturn, it lets the code after a call rely on the condition that was just checked.
[[noreturn]] void refuse(const QString& why)
{
    throw Error(DesktopErrorDomain, DesktopError::Unsupported, why);
}

// One piece of an Exec argument: literal text, or a field code.
struct Piece {
    QString text;
    QChar code;          // null for text
    bool quoted = false; // inside double or single quotes
};
using Token = QList<Piece>;

// Splits an Exec value into arguments: blanks separate them, double quotes
// group with \" \` \$ \\ escapes, single quotes group literally, a backslash
// outside quotes takes the next character as it is. "%x" is a field code.
QList<Token> tokenize(const QString& exec)
{
    QList<Token> tokens;
    Token current;
    // Kept apart from current being empty: a pair of quotes with nothing inside sets it without
    // adding a piece, so "" still becomes one empty argument.
    bool inToken = false;
    auto addText = [&](QChar c, bool quoted) {
        // Text with the same quoting grows one piece; a code or a change of quoting starts a new
        // one. For a"b"%f that gives three pieces: a unquoted, b quoted, and the code f.
        if (current.isEmpty() || !current.last().code.isNull() || current.last().quoted != quoted)
            current.append(Piece{QString(), QChar(), quoted});
        current.last().text += c;
        inToken = true;
    };
    auto addCode = [&](QChar code, bool quoted) {
        // %% stands for a percent sign, so it joins the text and never reaches the code checks in
        // execArguments.
        if (code == QLatin1Char('%')) {
            addText(code, quoted);
            return;
        }
        current.append(Piece{QString(), code, quoted});
        inToken = true;
    };
    auto finish = [&] {
        // Several blanks in a row call this repeatedly; without the flag each would add an empty
        // argument.
        if (inToken)
            tokens << current;
        current.clear();
        inToken = false;
    };
    const qsizetype n = exec.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = exec[i];
        if (c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n')) {
            finish();
        } else if (c == QLatin1Char('"')) {
            inToken = true;
            bool closed = false;
            for (++i; i < n; ++i) {
                const QChar q = exec[i];
                if (q == QLatin1Char('"')) {
                    closed = true;
                    break;
                }
                // Only these four characters lose their backslash; before another character it
                // stays in the text. Taking an escaped quote here also keeps it from closing the
                // group.
                if (q == QLatin1Char('\\') && i + 1 < n
                    && QStringLiteral("\"`$\\").contains(exec[i + 1])) {
                    addText(exec[++i], true);
                } else if (q == QLatin1Char('%') && i + 1 < n) {
                    addCode(exec[++i], true);
                } else {
                    addText(q, true);
                }
            }
            if (!closed)
                refuse(QStringLiteral("The Exec line has an unclosed quote"));
        } else if (c == QLatin1Char('\'')) {
            inToken = true;
            bool closed = false;
            for (++i; i < n; ++i) {
                if (exec[i] == QLatin1Char('\'')) {
                    closed = true;
                    break;
                }
                // Field codes count inside single quotes too, marked as quoted so that
                // execArguments can refuse the ones that are not allowed there.
                if (exec[i] == QLatin1Char('%') && i + 1 < n)
                    addCode(exec[++i], true);
                else
                    addText(exec[i], true);
            }
            if (!closed)
                refuse(QStringLiteral("The Exec line has an unclosed quote"));
        } else if (c == QLatin1Char('\\') && i + 1 < n) {
            addText(exec[++i], false);
        } else if (c == QLatin1Char('%') && i + 1 < n) {
            addCode(exec[++i], false);
        } else {
            // A backslash or % that ends the line has nothing after it to take, so it lands here
            // as plain text.
            addText(c, false);
        }
    }
    // The last argument has no blank behind it and is closed here.
    finish();
    return tokens;
}

// The null code of a text piece matches none of these, so hasTargetCode can pass pieces of both
// kinds.
bool isTargetCode(QChar code)
{
    return code == QLatin1Char('f') || code == QLatin1Char('F') || code == QLatin1Char('u') || code == QLatin1Char('U');
}

// These codes are accepted in a line but expand to nothing.
bool isDeprecatedCode(QChar code)
{
    return QStringLiteral("dDnNvm").contains(code);
}

bool hasTargetCode(const Token& token)
{
    for (const Piece& piece : token)
        if (isTargetCode(piece.code))
            return true;
    return false;
}

bool isShell(const QString& program)
{
    static const QStringList shells = {QStringLiteral("sh"),   QStringLiteral("bash"), QStringLiteral("dash"),
                                       QStringLiteral("zsh"),  QStringLiteral("ksh"),  QStringLiteral("mksh"),
                                       QStringLiteral("fish"), QStringLiteral("csh"),  QStringLiteral("tcsh"),
                                       QStringLiteral("busybox")};
    // Only the last part of the path counts, so "/bin/sh" and "sh" both match.
    return shells.contains(QFileInfo(program).fileName());
}

// The text of an argument without field codes, quoted parts joined.
QString plainText(const Token& token)
{
    QString text;
    for (const Piece& piece : token) {
        // A code's value is not known yet, so the whole text is given up rather than returned in
        // part. isShellCommandString then gets an empty word, which names no runner and is no
        // option.
        if (!piece.code.isNull())
            return {};
        text += piece.text;
    }
    return text;
}

QStringList blankSeparatedWords(const QString& text)
{
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    return text.split(blanks, Qt::SkipEmptyParts);
}

// The kind of program a word names: a shell, an interpreter that takes a
// program text by an option, or neither. Versioned names count ("python3.11").
enum class Runner { none, shell, python, perl, ruby, node, php, lua };

Runner runnerOf(const QString& word)
{
    const QString name = QFileInfo(word).fileName();
    if (isShell(name))
        return Runner::shell;
    // The version stays outside the captured group, so "python3.11" yields the base "python". The
    // pattern covers the whole name: "python-config" does not match.
    static const QRegularExpression versioned(QStringLiteral("^(python|pypy|perl|ruby|node|nodejs|php|lua|luajit)[0-9.]*$"));
    const QRegularExpressionMatch m = versioned.match(name);
    if (!m.hasMatch())
        return Runner::none;
    const QString base = m.captured(1);
    if (base == QLatin1String("python") || base == QLatin1String("pypy"))
        return Runner::python;
    if (base == QLatin1String("perl"))
        return Runner::perl;
    if (base == QLatin1String("ruby"))
        return Runner::ruby;
    if (base == QLatin1String("node") || base == QLatin1String("nodejs"))
        return Runner::node;
    if (base == QLatin1String("php"))
        return Runner::php;
    // Only lua and luajit are left of the pattern's names; a name added to the pattern needs its
    // own case above, or it is taken for lua.
    return Runner::lua;
}

// An option that makes a runner take its program from the command line.
bool isProgramTextOption(Runner runner, const QString& word)
{
    // Short options may share one dash, as in "-lc". Long options are kept out because their
    // letters would match by accident, like the c in "--rcfile".
    const bool cluster = word.size() >= 2 && word.startsWith(QLatin1Char('-')) && !word.startsWith(QLatin1String("--"));
    switch (runner) {
    case Runner::none:
        return false;
    case Runner::shell:
        return (cluster && word.contains(QLatin1Char('c'))) || word == QLatin1String("--command");
    case Runner::python:
        return cluster && word.contains(QLatin1Char('c'));
    case Runner::perl:
        return cluster && (word.contains(QLatin1Char('e')) || word.contains(QLatin1Char('E')));
    case Runner::ruby:
    case Runner::lua:
        return cluster && word.contains(QLatin1Char('e'));
    case Runner::node:
        // These options are compared whole, not by a letter within a cluster.
        return word == QLatin1String("-e") || word == QLatin1String("-p") || word == QLatin1String("--eval")
            || word == QLatin1String("--print") || word.startsWith(QLatin1String("--eval="));
    case Runner::php:
        return cluster && word.contains(QLatin1Char('r'));
    }
    return false;
}

// True when the token at `target` is the program text of a shell or
// interpreter, whatever runs it (env, nice, setsid, nohup, stdbuf,
// flatpak-spawn --host, sudo, ...): a file or link would become code.
bool isShellCommandString(const QList<Token>& tokens, qsizetype target)
{
    // The words before the target, with env's -S strings split as env does.
    QStringList words;
    bool splitNext = false;
    for (qsizetype t = 0; t < target; ++t) {
        const QString text = plainText(tokens[t]);
        // Taken before splitNext is set anew: the old value speaks about this token, the new one
        // about the next.
        const bool split = splitNext;
        splitNext = text == QLatin1String("-S") || text == QLatin1String("--split-string");
        // The prefix "--split-string=" is 15 characters long and "-S" is 2; the rest of the token
        // is the string to split.
        if (text.startsWith(QLatin1String("--split-string=")))
            words += blankSeparatedWords(text.mid(15));
        else if (text.startsWith(QLatin1String("-S")) && !splitNext && t > 0)
            words += blankSeparatedWords(text.mid(2));
        else if (split)
            words += blankSeparatedWords(text);
        else
            words << text;
    }
    // The target is the program text when it follows the option ("sh -c
    // %f"); after the text it is only an argument ("sh -c '... \"$1\"' _ %f").
    if (words.size() < 2)
        return false;
    // For env -S "sh -c" %f the words are env, -S, sh, -c. The loop finds the shell at sh, and the
    // last word, -c, is its program text option, so the answer is true.
    Runner runner = Runner::none;
    // The last word is left out because it is the one tested as the option. A later runner
    // replaces an earlier one, since the earlier one only starts it.
    for (qsizetype w = 0; w + 1 < words.size(); ++w) {
        if (const Runner named = runnerOf(words[w]); named != Runner::none)
            runner = named;
    }
    return isProgramTextOption(runner, words.last());
}

// A file as an argument: its absolute path, which begins with "/".
QString fileArgument(const QUrl& url)
{
    if (!url.isLocalFile())
        refuse(QStringLiteral("The application opens only files"));
    // A relative path is resolved against the current folder. The file itself need not exist.
    const QString path = QFileInfo(url.toLocalFile()).absoluteFilePath();
    if (!path.startsWith(QLatin1Char('/')))
        refuse(QStringLiteral("The file has no absolute path"));
    return path;
}

// A URL as an argument: fully encoded (no blanks or control characters),
// beginning with its scheme.
QString urlArgument(const QUrl& url)
{
    // A file URL is rebuilt from its absolute path, so it meets the same conditions as a plain
    // file argument.
    const QUrl target = url.isLocalFile() ? QUrl::fromLocalFile(fileArgument(url)) : url;
    const QString text = target.toString(QUrl::FullyEncoded);
    // Requiring a letter at the front also rules out a leading dash, which a program could read as
    // an option.
    if (!target.isValid() || target.scheme().isEmpty() || text.isEmpty() || !text.front().isLetter())
        refuse(QStringLiteral("The link is not valid"));
    for (QChar c : text)
        if (c.unicode() <= 0x20 || c.unicode() == 0x7f)
            refuse(QStringLiteral("The link is not valid"));
    return text;
}

} // namespace

QList<QStringList> execArguments(const DesktopEntry& entry, const QList<QUrl>& urls)
{
    const QList<Token> tokens = tokenize(entry.value(QStringLiteral("Exec")));
    if (tokens.isEmpty())
        refuse(QStringLiteral("The application has no Exec line"));

    // Check the line once: which target code it has and where.
    QChar targetCode;
    for (qsizetype t = 0; t < tokens.size(); ++t) {
        const Token& token = tokens[t];
        for (const Piece& piece : token) {
            if (piece.code.isNull())
                continue;
            const QChar code = piece.code;
            if (!isTargetCode(code) && !isDeprecatedCode(code) && code != QLatin1Char('i') && code != QLatin1Char('c')
                && code != QLatin1Char('k'))
                refuse(QStringLiteral("The Exec line has an unknown field code %%1").arg(code));
            // The program must be fixed by the line itself. This also ensures that the first token
            // always yields exactly one argument, which argv.first() below depends on.
            if (t == 0)
                refuse(QStringLiteral("The Exec line's program is a field code"));
            // %c and %k may stand inside quotes; they are filled in as part of the argument's
            // text.
            if (piece.quoted && (isTargetCode(code) || code == QLatin1Char('i')))
                refuse(QStringLiteral("The Exec line has a file or link code inside quotes"));
            if (isTargetCode(code)) {
                // The way all URLs are converted and divided into runs follows from one code, so a
                // second one, even the same again, is refused.
                if (!targetCode.isNull())
                    refuse(QStringLiteral("The Exec line has more than one file or link code"));
                targetCode = code;
            }
            // These codes expand to a varying number of arguments, possibly none, and cannot be
            // joined to text: "--file=%f" is accepted, "--files=%F" is refused.
            if ((code == QLatin1Char('F') || code == QLatin1Char('U') || code == QLatin1Char('i')) && token.size() != 1)
                refuse(QStringLiteral("The Exec line's list code is not an argument of its own"));
        }
        if (hasTargetCode(token) && isShellCommandString(tokens, t))
            refuse(QStringLiteral("The Exec line would run a file or link as a shell or interpreter command"));
    }

    // Arguments for each file or URL: the list codes take them all at once.
    QList<QList<QString>> runs;
    const bool single = targetCode == QLatin1Char('f') || targetCode == QLatin1Char('u');
    const bool asFile = targetCode == QLatin1Char('f') || targetCode == QLatin1Char('F');
    QStringList targets;
    // The conversion takes place even when the line has no file or link code, so an invalid link
    // is refused there too, although no argument uses the result.
    for (const QUrl& url : urls)
        targets << (asFile ? fileArgument(url) : urlArgument(url));
    // Three URLs give three runs of one target with %f, but one run of three with %F. No URLs
    // still give one run, with no targets, so the program starts once without a file.
    if (single && targets.size() > 1) {
        for (const QString& target : std::as_const(targets))
            runs << QList<QString>{target};
    } else {
        runs << targets;
    }

    QList<QStringList> result;
    for (const QList<QString>& run : std::as_const(runs)) {
        QStringList argv;
        for (const Token& token : tokens) {
            // A code that is a whole argument may yield none or several, so it is handled before
            // the text is joined. A lone %c or %k falls through and gives one argument.
            if (token.size() == 1 && !token.first().code.isNull()) {
                const QChar code = token.first().code;
                if (code == QLatin1Char('F') || code == QLatin1Char('U') || code == QLatin1Char('f') || code == QLatin1Char('u')) {
                    // For %f and %u the run holds at most one target, so all four codes can append
                    // it alike.
                    argv << run;
                    continue;
                }
                if (code == QLatin1Char('i')) {
                    if (!entry.icon().isEmpty())
                        argv << QStringLiteral("--icon") << entry.icon();
                    continue;
                }
                // Drops the whole argument. Within a longer argument such a code adds nothing
                // below and the text around it stays.
                if (isDeprecatedCode(code))
                    continue;
            }
            QString argument;
            for (const Piece& piece : token) {
                // Without targets run.value(0) is empty, so "--file=%f" becomes "--file=".
                if (piece.code.isNull())
                    argument += piece.text;
                else if (piece.code == QLatin1Char('f') || piece.code == QLatin1Char('u'))
                    argument += run.value(0);
                else if (piece.code == QLatin1Char('c'))
                    argument += entry.name();
                else if (piece.code == QLatin1Char('k'))
                    argument += entry.path;
            }
            argv << argument;
        }
        const QString program = argv.first();
        const QString resolved = QDir::isAbsolutePath(program) ? program : QStandardPaths::findExecutable(program);
        const QFileInfo info(resolved);
        if (resolved.isEmpty() || !info.isFile() || !info.isExecutable())
            refuse(QStringLiteral("The program \"%1\" was not found").arg(program));
        // The start then uses the very path that was checked above, with no second search.
        argv.first() = resolved;
        result << argv;
    }
    return result;
}

QList<qint64> launchApplication(const DesktopEntry& entry, const QList<QUrl>& urls)
{
    // All runs are built before the first one starts, so a refused line or URL leaves nothing
    // running.
    const QList<QStringList> runs = execArguments(entry, urls);
    QString folder = entry.value(QStringLiteral("Path")).trimmed();
    // A Path that is missing or not a folder does not stop the launch.
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        folder = QDir::homePath();
    QList<qint64> started;
    // The first failure ends the loop by an exception; processes started before it are detached
    // and keep running, but their IDs are not returned.
    for (const QStringList& argv : runs) {
        qint64 pid = 0;
        if (!QProcess::startDetached(argv.first(), argv.mid(1), folder, &pid))
            throw Error(DesktopErrorDomain, DesktopError::LaunchFailed,
                        QStringLiteral("\"%1\" could not be started").arg(entry.name()));
        started << pid;
    }
    return started;
}

QIcon applicationIcon(const DesktopEntry& entry)
{
    const QString name = entry.icon().trimmed();
    if (name.isEmpty())
        return {};
    // An absolute path that is not a file gives a null icon and is not tried as a theme name.
    if (QDir::isAbsolutePath(name))
        return QFileInfo(name).isFile() ? QIcon(name) : QIcon();
    return QIcon::fromTheme(name);
}

} // namespace platform
