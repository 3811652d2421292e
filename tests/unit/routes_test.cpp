#include "api/routes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

std::string labelOf(std::string_view path) { return routeLabels().at(labelIndex(path)); }

TEST(Routes, EveryPathCountsUnderItsOwnRouteLabel) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/", "/"},
      {"/health", "/health"},
      {"/api/sftp/test", "/api/sftp/test"},
      {"/api/sftp/list", "/api/sftp/list"},
      {"/api/sftp/download", "/api/sftp/download"},
      {"/api/sftp/content", "/api/sftp/content"},
      {"/api/sftp/link", "/api/sftp/link"},
      {"/api/sftp/archive", "/api/sftp/archive"},
      {"/api/sftp/whoami", "/api/sftp/whoami"},
      {"/metrics", "/metrics"},
      {"/ui", "/ui"},
      {"/ui/", "/ui"},
      {"/ui/app.js", "/ui"},
      {"/uix", "other"},
      {"/api/sftp/list/", "other"},
      {"/API/sftp/list", "other"},
      {"/nothing", "other"},
      {"", "other"},
  };
  for (const auto& [path, label] : cases) EXPECT_EQ(labelOf(path), label) << path;
}

TEST(Routes, LabelsAreDistinctAndOtherIsLast) {
  const std::vector<std::string> labels = routeLabels();
  EXPECT_EQ(std::set<std::string>(labels.begin(), labels.end()).size(), labels.size());
  EXPECT_EQ(labels.back(), "other");
  EXPECT_EQ(labels.size(), routeTable().size() + 1);
}

TEST(Routes, LinksLeadToTheRoutesThatTakeThem) {
  EXPECT_EQ(linkRouteNames(), (std::vector<std::string_view>{"download", "archive"}));
  ASSERT_NE(linkRoute("archive"), nullptr);
  EXPECT_EQ(linkRoute("archive")->Path, "/api/sftp/archive");
  EXPECT_EQ(linkRoute("list"), nullptr);
  EXPECT_EQ(linkRoute(""), nullptr);
}

TEST(Routes, HelpNamesEveryRoute) {
  const std::string help = routesHelp();
  for (const Route& route : routeTable()) {
    EXPECT_NE(help.find("  " + std::string(route.Path) + " "), std::string::npos) << route.Path;
  }
}

}  // namespace
