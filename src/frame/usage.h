#pragma once

#include <string>
#include <string_view>

// The text of --help: how the service is started, its settings in short (from the settings
// table), the routes paragraph given, where to read more.
std::string usageText(std::string_view routes);

// usageText with routesParagraph().
std::string usageText();

// The routes paragraph: "Routes: ..." up to its full stop, with its own line breaks.
std::string routesParagraph();
