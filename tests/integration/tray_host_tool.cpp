// A tray for the end-to-end tests, in a process of its own: owns the StatusNotifierWatcher name
// on the session bus and then reads commands from standard input, one a line, answering each
// with one line:
//   wait            -> "item <service> <path>" once an icon has registered, else "fail ..."
//   menu            -> "menu <label>|<label>|..." (separators as "-")
//   click <label>   -> "ok" after sending "clicked" to the first row with that label
//   activate        -> "ok" after the host's activation of the icon (SecondaryActivate)
#include <cstdio>
#include <iostream>
#include <string>

#include "support/status_notifier_host.h"

using vidlark::test::StatusNotifierHost;

int main() {
  StatusNotifierHost host;
  if (auto r = host.start(); !r) {
    std::cout << "fail " << r.message() << std::endl;
    return 1;
  }
  std::cout << "ready" << std::endl;
  std::optional<StatusNotifierHost::Item> item;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "wait") {
      item = host.wait_for_item();
      if (item)
        std::cout << "item " << item->service << " " << item->path << std::endl;
      else
        std::cout << "fail no item registered" << std::endl;
      continue;
    }
    if (!item) {
      std::cout << "fail no item yet" << std::endl;
      continue;
    }
    if (line == "menu" || line.rfind("click ", 0) == 0) {
      auto rows = host.menu(*item);
      if (!rows) {
        std::cout << "fail no menu" << std::endl;
        continue;
      }
      if (line == "menu") {
        std::string out;
        for (const auto& row : *rows)
          out += (out.empty() ? "" : "|") + (row.type == "separator" ? "-" : row.label);
        std::cout << "menu " << out << std::endl;
        continue;
      }
      const std::string label = line.substr(6);
      bool sent = false;
      for (const auto& row : *rows) {
        if (row.label != label) continue;
        auto r = host.click(*item, row.id);
        std::cout << (r ? "ok" : "fail " + std::string(r.message())) << std::endl;
        sent = true;
        break;
      }
      if (!sent) std::cout << "fail no row " << label << std::endl;
    } else if (line == "activate") {
      auto r = host.secondary_activate(*item);
      std::cout << (r ? "ok" : "fail " + std::string(r.message())) << std::endl;
    } else {
      std::cout << "fail unknown command" << std::endl;
    }
  }
  return 0;
}
