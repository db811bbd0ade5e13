#pragma once

#include <QStringList>
#include <QtGlobal>

#include <optional>

namespace palomir::test {

// Every message logged while it lives (or those of one type), passed on to the test's own output
// too. One at a time: the lines are kept for the whole program.
class LogCapture {
public:
    explicit LogCapture(std::optional<QtMsgType> only = std::nullopt) {
        s_lines.clear();
        s_only = only;
        s_previous = qInstallMessageHandler(
            [](QtMsgType type, const QMessageLogContext& context, const QString& text) {
                if (!s_only || type == *s_only)
                    s_lines << text;
                s_previous(type, context, text);
            });
    }
    ~LogCapture() { qInstallMessageHandler(s_previous); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    static const QStringList& lines() { return s_lines; }
    static void clear() { s_lines.clear(); }
    static bool mentions(const QString& text) {
        for (const auto& line : std::as_const(s_lines))
            if (line.contains(text))
                return true;
        return false;
    }

private:
    static inline QStringList s_lines;
    static inline std::optional<QtMsgType> s_only;
    static inline QtMessageHandler s_previous = nullptr;
};

} // namespace palomir::test
