#pragma once

#include <string>

// The text of --help: how the service is started, its settings in short, where to read more.
std::string usageText();
