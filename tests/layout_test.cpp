// The layout of the product's sources, read from the source tree (nothing
// here needs a build): modules that include each other, and lines that
// bypass the reporter. Each failure names the files, so that it says what to
// change rather than that something is wrong.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Every product source lies below this, relative to the source tree.
const char kProductRoot[] = "apps/lumevo";

bool isSource(const fs::path& path) {
  const std::string extension = path.extension().string();
  return extension == ".cpp" || extension == ".hpp" || extension == ".h" ||
         extension == ".cc";
}

// The product's source files, relative to kProductRoot, sorted.
std::vector<std::string> productFiles() {
  const fs::path root = fs::path(LUMEVO_SOURCE_DIR) / kProductRoot;
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file() && isSource(entry.path())) {
      files.push_back(fs::relative(entry.path(), root).generic_string());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string fileText(const std::string& relative) {
  std::ifstream in(fs::path(LUMEVO_SOURCE_DIR) / kProductRoot / relative,
                   std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The text with comments blanked and the contents of string and character
// literals blanked (line feeds kept, so line numbers stay), so that neither a
// comment about std::cerr nor a message naming it counts as code. Raw
// strings are not used in the product; their contents would count as code.
std::string codeOnly(const std::string& text) {
  std::string code = text;
  enum class State {
    kCode,
    kLine,
    kBlock,
    kString,
    kChar
  } state = State::kCode;
  for (size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    const char next = i + 1 < code.size() ? code[i + 1] : '\0';
    switch (state) {
      case State::kCode:
        if (c == '/' && next == '/') {
          state = State::kLine;
          code[i] = ' ';
        } else if (c == '/' && next == '*') {
          state = State::kBlock;
          code[i] = ' ';
        } else if (c == '"') {
          state = State::kString;
        } else if (c == '\'') {
          // A digit separator (1'000) opens no literal.
          const bool separator =
              i > 0 && std::isxdigit(static_cast<unsigned char>(code[i - 1]));
          if (!separator) state = State::kChar;
        }
        break;
      case State::kLine:
        if (c == '\n') {
          state = State::kCode;
        } else {
          code[i] = ' ';
        }
        break;
      case State::kBlock:
        if (c == '*' && next == '/') {
          code[i] = ' ';
          code[i + 1] = ' ';
          ++i;
          state = State::kCode;
        } else if (c != '\n') {
          code[i] = ' ';
        }
        break;
      case State::kString:
      case State::kChar:
        if (c == '\\' && next != '\n') {
          code[i] = ' ';
          code[i + 1] = ' ';
          ++i;
        } else if ((state == State::kString && c == '"') ||
                   (state == State::kChar && c == '\'') || c == '\n') {
          state = State::kCode;
        } else {
          code[i] = ' ';
        }
        break;
    }
  }
  return code;
}

// A module is a header and its implementation: "renderer/viewer" for
// renderer/viewer.hpp and renderer/viewer.cpp.
std::string moduleOf(const std::string& file) {
  return file.substr(0, file.rfind('.'));
}

// The product files an include names. The libraries put their folders on the
// include path, so "viewer.hpp" and "renderer/viewer.hpp" name the same
// file; among several files of one name the includer's own folder wins. An
// include of nothing in the product (common/, a library) names none.
std::vector<std::string> includedFiles(const std::string& includer,
                                       const std::string& name,
                                       const std::vector<std::string>& files) {
  std::vector<std::string> matches;
  for (const std::string& file : files) {
    if (file == name ||
        (file.size() > name.size() &&
         file.compare(file.size() - name.size(), name.size(), name) == 0 &&
         file[file.size() - name.size() - 1] == '/')) {
      matches.push_back(file);
    }
  }
  if (matches.size() > 1) {
    const std::string folder =
        fs::path(includer).parent_path().generic_string();
    for (const std::string& match : matches) {
      if (fs::path(match).parent_path().generic_string() == folder) {
        return {match};
      }
    }
  }
  return matches;
}

using Graph = std::map<std::string, std::set<std::string>>;

// Module -> the modules its files include with #include "...".
Graph moduleIncludes() {
  const std::vector<std::string> files = productFiles();
  const std::regex include(R"re(^\s*#\s*include\s*"([^"]+)")re");
  Graph graph;
  for (const std::string& file : files) {
    const std::string from = moduleOf(file);
    graph[from];
    // Comments go, but the include's own quoted name has to stay.
    std::istringstream lines(fileText(file));
    std::istringstream code(codeOnly(fileText(file)));
    std::string line;
    std::string codeLine;
    while (std::getline(lines, line) && std::getline(code, codeLine)) {
      std::smatch match;
      if (codeLine.find("include") == std::string::npos ||
          !std::regex_search(line, match, include)) {
        continue;
      }
      for (const std::string& target :
           includedFiles(file, match[1].str(), files)) {
        const std::string to = moduleOf(target);
        if (to != from) graph[from].insert(to);
      }
    }
  }
  return graph;
}

// The strongly connected components of more than one module, each sorted,
// with one cycle through each written out ("a -> b -> a").
std::vector<std::string> includeCycles(const Graph& graph) {
  std::map<std::string, int> index;
  std::map<std::string, int> low;
  std::set<std::string> onStack;
  std::vector<std::string> stack;
  std::vector<std::vector<std::string>> components;
  int counter = 0;
  std::function<void(const std::string&)> visit = [&](const std::string& v) {
    index[v] = low[v] = counter++;
    stack.push_back(v);
    onStack.insert(v);
    for (const std::string& w : graph.at(v)) {
      if (index.count(w) == 0) {
        visit(w);
        low[v] = std::min(low[v], low[w]);
      } else if (onStack.count(w) != 0) {
        low[v] = std::min(low[v], index[w]);
      }
    }
    if (low[v] == index[v]) {
      std::vector<std::string> component;
      std::string w;
      do {
        w = stack.back();
        stack.pop_back();
        onStack.erase(w);
        component.push_back(w);
      } while (w != v);
      if (component.size() > 1) {
        std::sort(component.begin(), component.end());
        components.push_back(component);
      }
    }
  };
  for (const auto& [module, targets] : graph) {
    (void)targets;
    if (index.count(module) == 0) visit(module);
  }

  std::vector<std::string> described;
  for (const std::vector<std::string>& component : components) {
    const std::set<std::string> members(component.begin(), component.end());
    // A shortest way back to the first member, by breadth-first search
    // inside the component.
    const std::string& start = component.front();
    std::map<std::string, std::string> parent;
    std::vector<std::string> frontier = {start};
    std::string last;
    while (last.empty() && !frontier.empty()) {
      std::vector<std::string> next;
      for (const std::string& v : frontier) {
        for (const std::string& w : graph.at(v)) {
          if (members.count(w) == 0) continue;
          if (w == start) {
            last = v;
            break;
          }
          if (parent.count(w) == 0) {
            parent[w] = v;
            next.push_back(w);
          }
        }
        if (!last.empty()) break;
      }
      frontier = next;
    }
    std::vector<std::string> path = {start};
    for (std::string v = last; v != start; v = parent[v]) path.push_back(v);
    std::reverse(path.begin() + 1, path.end());
    std::string text;
    for (const std::string& module : component) {
      text += (text.empty() ? "" : ", ") + module;
    }
    text += " (";
    for (const std::string& module : path) text += module + " -> ";
    text += start + ")";
    described.push_back(text);
  }
  return described;
}

TEST(ProductLayout, NoModulesIncludeEachOther) {
  const Graph graph = moduleIncludes();
  ASSERT_GT(graph.size(), 10u) << "the product's sources were not found below "
                               << LUMEVO_SOURCE_DIR << "/" << kProductRoot;
  const std::vector<std::string> cycles = includeCycles(graph);
  std::string list;
  for (const std::string& cycle : cycles) list += "\n  " + cycle;
  EXPECT_TRUE(cycles.empty())
      << "modules of " << kProductRoot
      << " that include each other, directly or round a cycle:" << list;
}

// The cycle finder itself, on graphs whose answer is known.
TEST(ProductLayout, IncludeCyclesAreFoundAtAnyLength) {
  const Graph chain = {{"a", {"b"}}, {"b", {"c"}}, {"c", {}}};
  EXPECT_TRUE(includeCycles(chain).empty());
  const Graph pair = {{"a", {"b"}}, {"b", {"a"}}, {"c", {"a"}}};
  EXPECT_EQ(includeCycles(pair),
            std::vector<std::string>{"a, b (a -> b -> a)"});
  const Graph ring = {{"d", {"e"}}, {"e", {"f"}}, {"f", {"d"}}, {"g", {"d"}}};
  EXPECT_EQ(includeCycles(ring),
            std::vector<std::string>{"d, e, f (d -> e -> f -> d)"});
}

// Lines written past the reporter: C++ and C console streams alike. The one
// writer is the reporter itself.
const std::regex& consoleWrite() {
  static const std::regex pattern(
      R"(\bstd\s*::\s*(cout|cerr|clog|wcout|wcerr)\b|\b(stdout|stderr)\b|\b(printf|puts|perror)\s*\()");
  return pattern;
}

struct Allowed {
  const char* file;      // relative to kProductRoot
  const char* fragment;  // on the line, in the code as written
  const char* why;
};

// Kept short: each entry must say why the reporter cannot take that line.
const std::vector<Allowed>& allowed() {
  static const std::vector<Allowed> list = {
      {"base/reporter.cpp", "std::cerr", "the reporter's own console"},
      {"base/reporter.cpp", "std::cout", "the reporter's own console"},
      {"driver/main.cpp",
       "printOptionHelp(std::cout)",
       "the option table prints its help into the std::ostream it is handed "
       "(the tests hand it a string stream); --help hands it the console's"},
  };
  return list;
}

// "file:line: text" for every console write outside the allowed list.
std::vector<std::string> consoleWrites() {
  std::vector<std::string> found;
  for (const std::string& file : productFiles()) {
    std::istringstream code(codeOnly(fileText(file)));
    std::istringstream original(fileText(file));
    std::string line;
    std::string originalLine;
    int number = 0;
    while (std::getline(code, line) && std::getline(original, originalLine)) {
      ++number;
      if (!std::regex_search(line, consoleWrite())) continue;
      const bool isAllowed = std::any_of(
          allowed().begin(), allowed().end(), [&](const Allowed& a) {
            return file == a.file && line.find(a.fragment) != std::string::npos;
          });
      if (isAllowed) continue;
      const size_t start = originalLine.find_first_not_of(' ');
      found.push_back(
          file + ":" + std::to_string(number) + ": " +
          originalLine.substr(start == std::string::npos ? 0 : start));
    }
  }
  return found;
}

TEST(ProductLayout, OnlyTheReporterWritesToTheConsole) {
  ASSERT_FALSE(productFiles().empty());
  const std::vector<std::string> writes = consoleWrites();
  std::set<std::string> files;
  std::string list;
  for (const std::string& write : writes) {
    files.insert(write.substr(0, write.find(':')));
    list += "\n  " + write;
  }
  std::string fileList;
  for (const std::string& file : files) fileList += "\n  " + file;
  EXPECT_TRUE(writes.empty())
      << "files of " << kProductRoot
      << " that write to the console past the reporter:" << fileList
      << "\nthe lines:" << list;
}

// The scan sees code, not what comments and messages say about streams.
TEST(ProductLayout, CommentsAndMessagesAboutStreamsAreNoWrites) {
  const std::string text =
      "// std::cout << 1;\n"
      "/* std::cerr\n  << 2; */ int a = 1'000;\n"
      "report(\"goes to std::cerr\", 'x');\n"
      "std::cerr << \"Error\";\n"
      "std::fprintf(stderr, \"%d\", 1);\n";
  std::istringstream code(codeOnly(text));
  std::vector<int> hits;
  std::string line;
  for (int number = 1; std::getline(code, line); ++number) {
    if (std::regex_search(line, consoleWrite())) hits.push_back(number);
  }
  EXPECT_EQ(hits, (std::vector<int>{5, 6}));
}

}  // namespace
