#include "scan/projects.h"

#include "platform/own_files.h"

namespace kr::scan {

const std::array<Project, 80> PROJECTS = {{
    {"node", {"package.json"}, {".next", ".nuxt", ".nitro", ".output", ".svelte-kit", ".astro", ".react-router", ".angular", ".turbo", ".parcel-cache", ".vite", ".swc", ".expo", ".vercel", ".netlify", ".docusaurus", ".cache", ".fusebox", ".grunt", ".nyc_output", ".vscode-test", "coverage", "lib-cov", "web_modules", "web-build", "storybook-static", "dist-electron", "out", "dist!action.yml|action.yaml", "build!electron-builder.yml|electron-builder.yaml|electron-builder.json|electron-builder.json5|electron-builder.toml|electron-builder.config.js|electron-builder.config.ts"}},
    {"yarn", {"@.yarn"}, {"unplugged"}},
    {"nx", {"@.nx"}, {"cache", "workspace-data"}},
    {"angular", {"angular.json"}, {"out-tsc", "tmp"}},
    {"ember", {"ember-cli-build.js"}, {"declarations", "tmp", "dist"}},
    {"gatsby", {"gatsby-config.js", "gatsby-config.ts", "gatsby-config.mjs"}, {"public", ".cache"}},
    {"eleventy", {"eleventy.config.js", "eleventy.config.mjs", "eleventy.config.cjs", ".eleventy.js"}, {"_site"}},
    {"svelte", {"svelte.config.js", "svelte.config.ts"}, {"package"}},
    {"playwright", {"playwright.config.ts", "playwright.config.js", "playwright.config.mjs"}, {"test-results", "playwright-report", "blob-report"}},
    {"wrangler", {"wrangler.toml", "wrangler.json", "wrangler.jsonc"}, {".wrangler"}},
    {"serverless", {"serverless.yml", "serverless.ts"}, {".serverless", ".esbuild", ".webpack"}},
    {"sst", {"sst.config.ts"}, {".sst", ".open-next"}},
    {"aws cdk", {"cdk.json"}, {"cdk.out", ".cdk.staging"}},
    {"aws sam", {"samconfig.toml"}, {".aws-sam"}},
    {"firebase", {"firebase.json"}, {".firebase"}},
    {"deno fresh", {"deno.json", "deno.jsonc"}, {"_fresh"}},
    {"python", {"pyproject.toml", "setup.py", "setup.cfg"}, {"build", "dist", ".tox", ".nox", ".eggs", "__pypackages__", ".pdm-build", ".hypothesis", "htmlcov", ".pyre", ".pytype", ".pybuilder", "cython_debug", "wheels", "sdist", "develop-eggs", "pip-wheel-metadata", "__marimo__", ".pixi"}},
    {"python tools", {"requirements.txt", "Pipfile", "tox.ini", "noxfile.py", "environment.yml", "pixi.toml"}, {".tox", ".nox", "__pypackages__", ".pdm-build", ".hypothesis", "htmlcov", ".pybuilder", "cython_debug", "__marimo__", ".pixi"}},
    {"django", {"manage.py"}, {"staticfiles"}},
    {"mkdocs", {"mkdocs.yml"}, {"site"}},
    {"jupyter book", {"_toc.yml"}, {"_build", ".jupyter_cache"}},
    {"sphinx", {"conf.py"}, {"_build"}},
    {"ruby", {"Gemfile"}, {".yardoc", "_yardoc", "coverage", ".sass-cache"}},
    {"ruby gem", {"*.gemspec"}, {"pkg"}},
    {"rack", {"config.ru"}, {"tmp", "log"}},
    {"jekyll", {"_config.yml"}, {"_site", ".jekyll-cache"}},
    {"php", {"composer.json"}, {"vendor", ".phpunit.cache"}},
    {"maven", {"pom.xml"}, {"target"}},
    {"gradle", {"build.gradle", "build.gradle.kts", "settings.gradle", "settings.gradle.kts"}, {".gradle", "build", ".cxx", ".kotlin", ".externalNativeBuild", "captures"}},
    {"sbt", {"build.sbt"}, {"target", ".bsp", ".bloop", ".metals"}},
    {"mill", {"build.mill", "build.sc"}, {"out", ".bsp"}},
    {"clojure", {"project.clj", "deps.edn", "shadow-cljs.edn"}, {"target", ".cpcache", ".shadow-cljs"}},
    {"clj-kondo / clojure-lsp", {"@.clj-kondo", "@.lsp"}, {".cache"}},
    {"xcode", {"*.xcodeproj/", "*.xcworkspace/"}, {"DerivedData", "build"}},
    {"swift package", {"Package.swift"}, {".build"}},
    {"carthage", {"@Carthage"}, {"Build"}},
    {"fastlane", {"@fastlane"}, {"test_output"}},
    {"cocoapods", {"Podfile"}, {"Pods"}},
    {".net", {"*.csproj", "*.vbproj", "*.fsproj"}, {"bin", "obj", "TestResults", "BenchmarkDotNet.Artifacts", "AppPackages", "BundleArtifacts", "Generated Files", "MSBuild_Logs", "paket-files", ".fake", ".ionide"}},
    {"visual studio", {"*.sln", "*.slnx"}, {"TestResults", "Debug", "Release", "x64", "x86", "ARM64", "ipch"}},
    {"c++ (msvc)", {"*.vcxproj"}, {"Debug", "Release", "x64", "x86", "ARM64", "ipch"}},
    {"cmake", {"CMakeLists.txt"}, {"CMakeFiles", "CMakeScripts", "_deps"}},
    {"meson", {"@subprojects"}, {"packagecache"}},
    {"autotools", {"configure.ac", "Makefile.am"}, {"autom4te.cache", ".deps", ".libs"}},
    {"vcpkg", {"vcpkg.json"}, {"vcpkg_installed"}},
    {"platformio", {"platformio.ini"}, {".pio", ".pioenvs", ".piolibdeps"}},
    {"xmake", {"xmake.lua"}, {".xmake", "build"}},
    {"buck", {".buckconfig"}, {"buck-out"}},
    {"pants", {"pants.toml"}, {".pants.d", ".pids"}},
    {"please", {".plzconfig"}, {"plz-out"}},
    {"rust", {"Cargo.toml"}, {"target"}},
    {"trunk", {"Trunk.toml"}, {"dist"}},
    {"zig", {"build.zig"}, {".zig-cache", "zig-cache", "zig-out", "zig-pkg"}},
    {"nim", {"*.nimble", "nim.cfg", "config.nims"}, {"nimcache", "nimblecache", "nimbledeps", "htmldocs", "testresults"}},
    {"haskell", {"*.cabal", "cabal.project", "stack.yaml"}, {"dist-newstyle", ".stack-work", ".cabal-sandbox", ".hpc", ".HTF", "dist"}},
    {"elixir", {"mix.exs"}, {"_build", "deps", "cover", ".fetch", ".elixir_ls", ".lexical", "tmp"}},
    {"erlang", {"rebar.config", "erlang.mk"}, {"_build", ".rebar3", ".rebar", ".eunit", ".erlang.mk", "deps", "logs"}},
    {"ocaml", {"dune-project", "*.opam"}, {"_build", "_opam", "_esy"}},
    {"elm", {"elm.json"}, {"elm-stuff"}},
    {"purescript", {"spago.yaml", "spago.dhall"}, {".spago", "output", ".psci_modules"}},
    {"d", {"dub.json", "dub.sdl"}, {".dub"}},
    {"gleam", {"gleam.toml"}, {"build"}},
    {"perl", {"cpanfile", "Makefile.PL", "Build.PL"}, {"blib", "_build", "local"}},
    {"flutter", {"pubspec.yaml"}, {".dart_tool", "build", ".pub-cache", ".pub"}},
    {"fvm", {"@.fvm"}, {"flutter_sdk", "versions"}},
    {"julia", {"Project.toml"}, {".CondaPkg"}},
    {"r", {"DESCRIPTION", "*.Rproj", "renv.lock"}, {".Rproj.user"}},
    {"renv", {"@renv"}, {"library", "staging", "python", "sandbox"}},
    {"quarto", {"_quarto.yml"}, {".quarto", "_site", "_book"}},
    {"unreal", {"*.uproject", "*.uplugin"}, {"Binaries", "Intermediate", "DerivedDataCache"}},
    {"unity", {"Assets/", "ProjectSettings/"}, {"Library", "Temp", "Obj", "Logs", "UserSettings", "MemoryCaptures", ".utmp", "ExportedObj", ".consulo"}},
    {"godot", {"project.godot"}, {".godot", ".import", ".mono"}},
    {"terraform", {"*.tf"}, {".terraform"}},
    {"terragrunt", {"terragrunt.hcl"}, {".terragrunt-cache"}},
    {"cdktf", {"cdktf.json"}, {"cdktf.out", ".gen"}},
    {"vagrant", {"Vagrantfile"}, {".vagrant"}},
    {"nix / devenv", {"flake.nix", "shell.nix", "devenv.nix", "devbox.json"}, {".direnv", ".devenv", ".devbox"}},
    {"hugo", {"@resources"}, {"_gen"}},
    {"mdbook", {"book.toml"}, {"book"}},
    {"pelican", {"pelicanconf.py"}, {"output"}},
}};

const std::array<std::string_view, 91> GENERATED_ANYWHERE = {
    "node_modules",
    "bower_components",
    "jspm_packages",
    ".pnpm-store",
    ".nyc_output",
    ".parcel-cache",
    ".turbo",
    ".svelte-kit",
    ".docusaurus",
    "storybook-static",
    "playwright-report",
    "blob-report",
    ".vscode-test",
    ".sass-cache",
    ".jekyll-cache",
    "__pycache__",
    ".pytest_cache",
    ".mypy_cache",
    ".ruff_cache",
    ".ipynb_checkpoints",
    "__pypackages__",
    ".eggs",
    ".tox",
    ".nox",
    ".hypothesis",
    ".pyre",
    ".pytype",
    "htmlcov",
    ".virtual_documents",
    "*.egg-info",
    ".Rproj.user",
    ".quarto",
    ".CondaPkg",
    ".stack-work",
    "dist-newstyle",
    ".cabal-sandbox",
    ".elixir_ls",
    ".lexical",
    ".metals",
    ".bloop",
    ".scala-build",
    ".cpcache",
    ".ccls-cache",
    ".cquery_cached_index",
    "CMakeFiles",
    "autom4te.cache",
    "vcpkg_installed",
    ".zig-cache",
    "zig-cache",
    "zig-out",
    "nimcache",
    "nimblecache",
    "elm-stuff",
    ".spago",
    "_opam",
    "_esy",
    ".dub",
    ".pio",
    ".terraform",
    ".terragrunt-cache",
    ".vagrant",
    ".direnv",
    ".devenv",
    ".devbox",
    ".serverless",
    ".aws-sam",
    "cdk.out",
    "cdktf.out",
    ".sst",
    ".open-next",
    ".wrangler",
    ".firebase",
    "DerivedData",
    "*.noindex",
    "BenchmarkDotNet.Artifacts",
    ".sonarqube",
    ".scannerwork",
    ".axoCover",
    "_ReSharper*",
    ".vs",
    "__MACOSX",
    "$RECYCLE.BIN",
    "System Volume Information",
    ".Spotlight-V100",
    ".fseventsd",
    ".Trashes",
    ".TemporaryItems",
    ".DocumentRevisions-V100",
    ".AppleDouble",
    ".Trash-*",
    ".dropbox.cache",
};

namespace {

constexpr ProjectMask bit(size_t k) { return static_cast<ProjectMask>(1) << k; }

ProjectMask lookup(const MaskMap& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? 0 : it->second;
}

// The texts the signature checks look at that are not already file markers.
constexpr std::array<std::string_view, 15> RULE_NAMES = {
    ".git",       ".gitignore",    ".kestruneignore", "cachedir.tag", "cmakecache.txt",
    "cmakelists.txt", "pyvenv.cfg", "conda-meta",     "meson-private", "meson.build",
    "build.ninja", ".ninja_log",   "config.status",   "configure.ac",  "configure.in",
};

bool is_dir_marker(std::string_view m) { return m.ends_with('/') && !(m.size() >= 3 && m.starts_with("*.")); }

}  // namespace

MarkerMaps build_marker_maps() {
  MarkerMaps maps;
  for (size_t k = 0; k < PROJECTS.size(); ++k) {
    const Project& row = PROJECTS[k];
    for (std::string_view marker : row.markers) {
      std::string m = lower_ascii(marker);
      if (m.starts_with('@')) {
        maps.own_names[m.substr(1)] |= bit(k);
      } else if (m.ends_with('/')) {
        if (m.size() >= 3 && m.starts_with("*."))
          maps.dir_extensions[m.substr(2, m.size() - 3)] |= bit(k);
        else
          maps.dir_names.insert(m.substr(0, m.size() - 1));
      } else if (m.starts_with("*.")) {
        maps.file_extensions[m.substr(2)] |= bit(k);
      } else {
        maps.file_names[m] |= bit(k);
      }
    }
    for (std::string_view g : row.generated) {
      size_t bang = g.find('!');
      if (bang == std::string_view::npos) continue;
      std::string_view rest = g.substr(bang + 1);
      for (;;) {
        size_t bar = rest.find('|');
        maps.exceptions.insert(lower_ascii(rest.substr(0, bar)));
        if (bar == std::string_view::npos) break;
        rest = rest.substr(bar + 1);
      }
    }
  }
  return maps;
}

const MarkerMaps& marker_maps() {
  static const MarkerMaps maps = build_marker_maps();
  return maps;
}

ProjectMask file_marker_mask(std::string_view lname) {
  const MarkerMaps& maps = marker_maps();
  ProjectMask mask = lookup(maps.file_names, lname);
  if (auto ext = extension_of(lname)) mask |= lookup(maps.file_extensions, *ext);
  return mask;
}

ProjectMask project_mask(std::string_view own_name, std::span<const EntryInfo> entries) {
  const MarkerMaps& maps = marker_maps();
  ProjectMask mask = lookup(maps.own_names, lower_ascii(own_name));
  std::vector<std::string> marker_dirs;
  std::string lname;
  for (const EntryInfo& e : entries) {
    lname = lower_ascii(e.name_text);
    if (e.is_dir) {
      if (auto ext = extension_of(lname)) mask |= lookup(maps.dir_extensions, *ext);
      if (maps.dir_names.contains(lname)) marker_dirs.push_back(lname);
    } else {
      mask |= file_marker_mask(lname);
    }
  }
  if (!marker_dirs.empty()) {
    for (size_t k = 0; k < PROJECTS.size(); ++k) {
      size_t wanted = 0, found = 0;
      for (std::string_view m : PROJECTS[k].markers) {
        if (!is_dir_marker(m)) continue;
        ++wanted;
        std::string name = lower_ascii(m.substr(0, m.size() - 1));
        for (const std::string& d : marker_dirs)
          if (d == name) {
            ++found;
            break;
          }
      }
      if (wanted > 0 && found == wanted) mask |= bit(k);
    }
  }
  return mask;
}

std::optional<ExclusionReason> generated_dir(std::string_view name, ProjectMask mask,
                                             std::span<const std::string> exception_names) {
  for (std::string_view p : GENERATED_ANYWHERE) {
    bool hit;
    if (p.starts_with('*'))
      hit = ends_with_folded(name, p.substr(1));
    else if (p.ends_with('*'))
      hit = name.size() >= p.size() - 1 && equals_folded(name.substr(0, p.size() - 1), p.substr(0, p.size() - 1));
    else
      hit = equals_folded(name, p);
    if (hit) return ExclusionReason::generated_anywhere(p);
  }
  if (mask == 0) return std::nullopt;
  for (size_t k = 0; k < PROJECTS.size(); ++k) {
    if (!(mask & bit(k))) continue;
    for (std::string_view g : PROJECTS[k].generated) {
      size_t bang = g.find('!');
      std::string_view part = g.substr(0, bang);
      if (!equals_folded(name, part)) continue;
      bool excepted = false;
      if (bang != std::string_view::npos) {
        std::string_view rest = g.substr(bang + 1);
        for (;;) {
          size_t bar = rest.find('|');
          std::string_view alt = rest.substr(0, bar);
          for (const std::string& ex : exception_names)
            if (equals_folded(ex, alt)) excepted = true;
          if (bar == std::string_view::npos || excepted) break;
          rest = rest.substr(bar + 1);
        }
      }
      if (!excepted) return ExclusionReason::project_output(PROJECTS[k].name);
    }
  }
  return std::nullopt;
}

bool affects_rules(std::string_view name) {
  std::string lname = lower_ascii(name);
  for (std::string_view r : RULE_NAMES)
    if (lname == r) return true;
  // The own-data marker turns its folder into the program's own.
  if (lname == lower_ascii(platform::kOwnFolderMarker)) return true;
  const MarkerMaps& maps = marker_maps();
  if (file_marker_mask(lname) != 0) return true;
  if (maps.dir_names.contains(lname)) return true;
  if (auto ext = extension_of(lname); ext && maps.dir_extensions.contains(*ext)) return true;
  return maps.exceptions.contains(lname);
}

}  // namespace kr::scan
