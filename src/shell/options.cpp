#include "shell/options.h"

#include <fmt/format.h>


namespace kv {

std::string usage_text() {
    return R"(Использование: korvane [параметры]

Korvane запускает и сторожит части личного ассистента и записывает встречи. Без параметров открывает окно
(или, когда экрана нет, печатает адрес страницы для браузера).

Параметры:
  --headless   без окна: напечатать адрес страницы и работать в фоне
  --version    напечатать версию и выйти
  --help, -h   показать эту справку и выйти

Переменные окружения:
  KORVANE_STATE_DIR      папка состояния (настройки, ключи, записи); по умолчанию ~/.korvane
  USERPROFILE, HOME      домашняя папка: USERPROFILE, если задана, иначе HOME
  KORVANE_UI_PORT        порт страницы и моста команд на 127.0.0.1; по умолчанию 19150, 0 — любой свободный
  KORVANE_RUNTIME        папка установленных частей; по умолчанию $XDG_DATA_HOME/korvane/runtime
                         или ~/.local/share/korvane/runtime
  KORVANE_MANIFESTS      папка манифестов компонентов; по умолчанию manifests/ рядом с программой
  KORVANE_GATEWAY_PORT   порт шлюза агента на 127.0.0.1; по умолчанию 19100
  XDG_CONFIG_HOME        где лежит запись автозапуска autostart/korvane.desktop; по умолчанию ~/.config
  KORVANE_ANTHROPIC_URL, KORVANE_OPENAI_URL
                         адрес провайдера для проверки ключей и отчётов о расходах
  KORVANE_TELEGRAM_URL   адрес Telegram Bot API; по умолчанию https://api.telegram.org
  KORVANE_ELEVENLABS_URL адрес ElevenLabs, который озвучивает ролики; по умолчанию https://api.elevenlabs.io
  KORVANE_GOOGLE_AUTH_URL
                         адрес страницы согласия Google при входе; по умолчанию https://accounts.google.com
  KORVANE_GOOGLE_TOKEN_URL
                         адрес выдачи токенов Google; по умолчанию https://oauth2.googleapis.com
  KORVANE_GOOGLE_API_URL адрес Google Calendar API; по умолчанию https://www.googleapis.com
  KORVANE_GOOGLE_LOGIN_PORT
                         порт на 127.0.0.1, куда возвращается вход в Google; по умолчанию 19180
  KORVANE_UPDATE_URL     адрес сервера обновлений https://хост[:порт]
  KORVANE_UPDATE_CA      файл PEM с сертификатами, которым верит проверка обновлений
  KORVANE_FAL_QUEUE      адрес очереди fal вместо встроенного в сборку
  KORVANE_CALL_TIMEOUT   сколько секунд korvane-call ждёт ответа; по умолчанию 600
  TZ                     часовой пояс местных часов (Europe/Moscow); иначе пояс системы, а без него UTC
)";
}

CommandLine parse_command_line(std::span<const std::string_view> args) {
    CommandLine out;
    for (std::string_view arg : args) {
        if (arg == "--version") {
            out.exit_code = 0;
            out.text = fmt::format("{}\n", kAppVersion);
            return out;
        }
        if (arg == "--help" || arg == "-h") {
            out.exit_code = 0;
            out.text = usage_text();
            return out;
        }
        if (arg == "--headless") {
            out.run.headless = true;
            continue;
        }
        // Anything else would otherwise start the application as if nothing had been asked.
        out.exit_code = 2;
        out.text = fmt::format("korvane: неизвестный параметр «{}»\n\n{}", arg, usage_text());
        out.to_stderr = true;
        return out;
    }
    return out;
}

}  // namespace kv
