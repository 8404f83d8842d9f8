#include "run/messages.h"

#include <charconv>
#include <cstring>
#include <string>

#include "platform/process.h"
#include "run/output.h"
#include "run/version.h"

namespace {

constexpr ShortString Text(const char* text) {
    ShortString entry{};
    std::size_t n = 0;
    while (text[n] != '\0') {
        entry.text[n] = text[n];
        ++n;
    }
    entry.length = static_cast<std::uint8_t>(n);
    return entry;
}

}  // namespace

// The Russian texts are code page 1251 bytes; each line's comment shows it.
ShortString Messages[2][6] = {
    {
        Text("\r\nQELM Spool Corrector\r\n"
             "Version " QELM_VERSION ": ends every letter with its terminator block\r\n"),
        Text("No QELM.INI Found..."),
        Text("No Spool Found..."),
        Text("QELM Spool found..."),
        Text("Files found: "),
        Text("Files corrected: "),
    },
    {
        // "Корректор спула QELM" / "Версия ...: дописывает в конец каждого
        // письма блок-терминатор"
        Text("\r\n\xCA\xEE\xF0\xF0\xE5\xEA\xF2\xEE\xF0 \xF1\xEF\xF3\xEB\xE0 QELM\r\n"
             "\xC2\xE5\xF0\xF1\xE8\xFF " QELM_VERSION
             ": \xE4\xEE\xEF\xE8\xF1\xFB\xE2\xE0\xE5\xF2 \xE2 \xEA\xEE\xED\xE5\xF6 "
             "\xEA\xE0\xE6\xE4\xEE\xE3\xEE \xEF\xE8\xF1\xFC\xEC\xE0 "
             "\xE1\xEB\xEE\xEA-\xF2\xE5\xF0\xEC\xE8\xED\xE0\xF2\xEE\xF0\r\n"),
        // "Файл QELM.INI не найден..."
        Text("\xD4\xE0\xE9\xEB QELM.INI \xED\xE5 \xED\xE0\xE9\xE4\xE5\xED..."),
        // "Спул QELM не найден..."
        Text("\xD1\xEF\xF3\xEB QELM \xED\xE5 \xED\xE0\xE9\xE4\xE5\xED..."),
        // "QELM спул найден, идет обработка писем..."
        Text("QELM \xF1\xEF\xF3\xEB \xED\xE0\xE9\xE4\xE5\xED, \xE8\xE4\xE5\xF2 "
             "\xEE\xE1\xF0\xE0\xE1\xEE\xF2\xEA\xE0 \xEF\xE8\xF1\xE5\xEC..."),
        // "Файлов найдено: "
        Text("\xD4\xE0\xE9\xEB\xEE\xE2 \xED\xE0\xE9\xE4\xE5\xED\xEE: "),
        // "Файлов скоректировано: "
        Text("\xD4\xE0\xE9\xEB\xEE\xE2 \xF1\xEA\xEE\xF0\xE5\xEA\xF2\xE8\xF0\xEE\xE2\xE0\xED\xEE: "),
    },
};

int Lang = kLangEnglish;

void ChooseLanguage() {
    if (platform::DefaultLanguageId() == kLangIdRussian) {
        Lang = kLangRussian;
        ConvertMessagesToOem();
    } else {
        Lang = kLangEnglish;
    }
}

void ConvertMessagesToOem() {
    for (ShortString& entry : Messages[kLangRussian - 1]) {
        std::string converted = platform::ConvertAnsiToOem(std::string_view(entry.text, entry.length));
        // A conversion that would not fit the entry keeps the stored text.
        if (converted.size() > sizeof entry.text) continue;
        std::memset(entry.text, 0, sizeof entry.text);
        std::memcpy(entry.text, converted.data(), converted.size());
        entry.length = static_cast<std::uint8_t>(converted.size());
    }
}

void WriteConsoleText(int index, std::int32_t count) {
    const ShortString& entry = Messages[Lang - 1][index];
    if (index == msgFilesFound || index == msgFilesCorrected) {
        char line[255 + 16];
        std::memcpy(line, entry.text, entry.length);
        const auto result = std::to_chars(line + entry.length, line + sizeof line, count);
        WriteOutput(line, static_cast<std::size_t>(result.ptr - line));
    } else {
        WriteOutput(entry.text, entry.length);
    }
    // A text that did not reach standard output gets no line break.
    if (IoResult == 0) EndOutputLine();
    IoCheck();
}

void WriteEmptyLine() {
    EndOutputLine();
    IoCheck();
}
