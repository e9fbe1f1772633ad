#include "supervisor/error.h"

namespace kv {

namespace {

using namespace supervisor_error;

std::string text(const ManifestDir& e) { return fmt::format("не прочитать каталог манифестов {}: {}", e.dir, e.source); }
std::string text(const ManifestParse& e) { return fmt::format("манифест {} не разобрать: {}", e.path, e.source.message()); }
std::string text(const DuplicateId& e) { return fmt::format("компонент {} объявлен дважды", e.id); }
std::string text(const ServiceWithoutStart& e) {
    return fmt::format("сервис {} не указывает, чем запускаться (start)", e.id);
}
std::string text(const UnknownDependency& e) {
    return fmt::format("компонент {} зависит от неизвестного {}", e.id, e.dependency);
}
std::string text(const DependencyCycle& e) { return fmt::format("цикл в зависимостях: {}", fmt::join(e.ids, ", ")); }
std::string text(const UnknownComponent& e) { return fmt::format("нет компонента {}", e.id); }
std::string text(const NotAService& e) { return fmt::format("компонент {} — не сервис, его нельзя запускать", e.id); }
std::string text(const Spawn& e) { return fmt::format("не запустить {} ({}): {}", e.id, e.cmd, e.source); }
std::string text(const Stop& e) { return fmt::format("не остановить {}: {}", e.id, e.source); }

}  // namespace

std::string SupervisorError::message() const {
    return std::visit([](const auto& e) { return text(e); }, value);
}

}  // namespace kv
