#pragma once
// Commands of the settings screens about the brain's outside connections, its models and its prompt rules:
// set_cloud_proxy, models_list, model_set, prompts_list, prompt_set.
#include "shell/command.h"

namespace kv {

cmd::Table model_commands();

}  // namespace kv
