// wispfield: renders images with the Wispfield effect module, driving it through our
// host exactly as the compositing host does. See `wispfield --help`.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "cli/Commands.h"
#include "cli/EffectSession.h"
#include "cli/Farm.h"
#include "cli/Messages.h"
#include "cli/Options.h"

namespace {

using namespace wispfield::cli;

#ifndef WISPFIELD_VERSION
#define WISPFIELD_VERSION "unknown"
#endif

constexpr const char* kRenderFooter = R"(
Values outside a parameter's valid range are refused (see wispfield params). A slider
or the angle may be animated with keyframes VALUE@FRAME joined by commas, linear in
between and held outside; "Type" cannot vary in time.

Images up to 32768 pixels a side and 2^30 pixels in all. Output is written to a hidden
temporary file beside it and renamed into place when complete; the input and map files
are never written over. Ctrl-C cancels and leaves no partial output.
Exit status: 0 success, 1 failed render or file, 2 usage error.

Examples:
  wispfield render in.png -o out.png --type perpendicular --amount 30
  wispfield render in.exr -o out.exr --map field.png --property hue --map-softness 4
  wispfield render shot.####.exr -o blurred.####.exr --frames 1-48 --amount 0@1,60@48
  wispfield render in.tif -o half.tif --downsample 2 --depth 16)";

// Binds an option to a text that stays absent unless given.
CLI::Option* AddText(CLI::App* app, const std::string& names, std::optional<std::string>* target,
                     const std::string& help) {
  return app->add_option_function<std::string>(names, [target](const std::string& value) { *target = value; }, help);
}

// `farm`: the render's arguments are parsed by a second Main, with the submission or the
// job passed in, so that they are read exactly as `render` reads them.
int Main(int argc, char** argv, const FarmSubmit* farm = nullptr, const FarmJob* farm_job = nullptr) {
  CLI::App app{"Renders images with the Wispfield effect, a blur along the streaks of a vector field."};
  app.name("wispfield");
  app.set_version_flag("--version", std::string("wispfield ") + WISPFIELD_VERSION);
  app.require_subcommand(1);
  app.fallthrough();  // --plugin may come before or after the command
  std::string plugin = DefaultPluginPath().string();
  app.add_option("--plugin", plugin, "The effect module to load")->capture_default_str();

  // ---------------------------------------------------------------- render
  RenderCommand render;
  CLI::App* render_app = app.add_subcommand("render", "Render one frame, or a sequence of frames");
  render_app->footer(kRenderFooter);
  render_app->add_option("INPUT", render.input, "Input image (name.####.exr or name.%04d.exr for a sequence)")
      ->required();
  render_app->add_option("-o,--output", render.output, "Output image; its extension picks the format")->required();
  RenderArgs& args = render.args;
  AddText(render_app, "--type", &args.type, "\"Type\": " + ChoiceList(TypeChoices()));
  for (size_t row = 0; row < kSliderCount; ++row) {
    AddText(render_app, kSliderOptions[row].names, &args.sliders.rows[row], kSliderOptions[row].help);
  }
  render_app->add_option_function<std::string>(
      "--map", [&](const std::string& value) { render.map = value; },
      "\"Vector Map\" layer: an image file (absent: none, the input's own pixels)");
  AddText(render_app, "--property", &args.property, "\"Property\": " + ChoiceList(PropertyChoices()));
  AddText(render_app, "--depth", &args.depth, "Render depth 8, 16 or 32 (default: the input file's)");
  AddText(render_app, "--downsample", &args.downsample, "Render at 1/N size: N or X,Y, from 1 to 8");
  AddText(render_app, "--pixel-aspect", &args.pixel_aspect, "Pixel aspect ratio NUM:DEN (default 1:1)");
  AddText(render_app, "--frames", &args.frames, "Frames FIRST-LAST to render (needed for sequences)");
  AddText(render_app, "--fps", &args.fps, "Frames per second, for the host's time values (default 24)");
  AddText(render_app, "--threads", &args.threads, "Render threads (default 0: every hardware thread)");
  AddText(render_app, "--format", &args.format, "Output format png, tiff or exr (default: the output's extension; "
          "for -o -, the input's format)");
  AddText(render_app, "--bits", &args.bits, "Output bits a colour channel 8, 16 or 32 (default: the input file's)");
  AddText(render_app, "--compression", &args.compression,
          "Output compression 0-9 (PNG: zlib level, default 2; TIFF: 0 none, else Deflate; default none)");
  render_app->add_flag("-q,--quiet", render.quiet, "No progress bar and no messages but errors");
  AddText(render_app, "--part", &render.part,
          "Only the K-th of N contiguous shares of the frames: K/N, or slurm for a Slurm array task's");
  render_app->add_flag("--skip-existing", render.skip_existing,
                       "Do not render frames whose output file exists");

  // ---------------------------------------------------------------- demo
  std::string demo_folder = "wispfield-demo";
  bool demo_quiet = false;
  CLI::App* demo_app = app.add_subcommand(
      "demo", "Render the five types on built-in images; write them and a contact sheet as PNG files");
  demo_app->add_option("DIR", demo_folder, "Folder to write into")->capture_default_str();
  demo_app->add_flag("-q,--quiet", demo_quiet, "No progress bar");

  // ---------------------------------------------------------------- farm
  FarmSubmit submit;
  CLI::App* farm_app = app.add_subcommand("farm", "Render a sequence on a Slurm cluster, as a job array");
  farm_app->require_subcommand(1);
  CLI::App* submit_app = farm_app->add_subcommand(
      "submit", "Check a render, then submit it as a job array: farm submit [OPTIONS] -- RENDER_ARGS...");
  submit_app->add_option("--parts", submit.parts, "Array tasks, each a share of the frames")
      ->capture_default_str();
  AddText(submit_app, "--partition", &submit.partition, "Slurm partition");
  AddText(submit_app, "--time", &submit.time, "Time limit of each task, as sbatch takes it");
  submit_app->add_option("--cpus-per-task", submit.cpus_per_task, "CPUs of each task, its render threads")
      ->capture_default_str();
  AddText(submit_app, "--mem", &submit.mem, "Memory of each task, as sbatch takes it (4000M, 4G)");
  AddText(submit_app, "--logs", &submit.logs,
          "Folder of Slurm's output files (default: farm-logs beside the outputs)");
  submit_app->add_flag("--dry-run", submit.dry_run, "Print the job script; submit nothing");
  submit_app->add_flag("--wait", submit.wait,
                       "Wait for the tasks, report each; exit 0 only when every frame exists");
  submit_app->add_option("RENDER_ARGS", submit.render_args, "The arguments of wispfield render, after --")
      ->required();
  std::string status_job;
  CLI::App* status_app =
      farm_app->add_subcommand("status", "Frames done of frames asked, by part, of a job farm submit submitted");
  status_app->add_option("JOBID", status_job, "The job id farm submit printed")->required();

  // ---------------------------------------------------------------- the rest
  CLI::App* params_app = app.add_subcommand("params", "Show the parameters as the module registers them");
  CLI::App* about_app = app.add_subcommand("about", "Show the module's about text");
  std::string pipl_module;
  CLI::App* pipl_app = app.add_subcommand("pipl", "Show the plug-in property list of a module file");
  pipl_app->add_option("MODULE", pipl_module, "Module file (.so or .aex)")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    std::string where;
    for (CLI::App* sub : app.get_subcommands()) where = sub->get_name() + ": ";
    PrintError(where + e.what() + " (see --help)");
    return kExitUsage;
  }

  if (farm || farm_job) {
    if (render_app->parsed()) {
      return farm ? RunFarmSubmit(plugin, render, *farm) : RunFarmStatus(plugin, render, *farm_job);
    }
    PrintError("farm submit: the arguments after -- are a render's: INPUT -o OUTPUT --frames FIRST-LAST ...");
    return kExitUsage;
  }
  auto render_main = [&](const std::string& module, const std::vector<std::string>& render_args,
                         const FarmSubmit* with_submit, const FarmJob* with_job) {
    std::vector<std::string> args = {argv[0], "--plugin", module, "render"};
    args.insert(args.end(), render_args.begin(), render_args.end());
    std::vector<char*> pointers;
    for (std::string& arg : args) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    return Main(static_cast<int>(args.size()), pointers.data(), with_submit, with_job);
  };
  if (submit_app->parsed()) return render_main(plugin, submit.render_args, &submit, nullptr);
  if (status_app->parsed()) {
    if (status_job.empty() || status_job.find_first_not_of("0123456789") != std::string::npos) {
      PrintError("farm status: expected a job id (a whole number), got '" + status_job + "'");
      return kExitUsage;
    }
    std::string error;
    auto job = LoadFarmJob(status_job, &error);
    if (!job) {
      PrintError("farm status: " + error);
      return kExitFailed;
    }
    // The job's own module and working folder, where its file names lead.
    std::filesystem::current_path(job->script.folder);
    return render_main(job->script.plugin.string(), job->script.render_args, nullptr, &*job);
  }
  if (render_app->parsed()) return RunRender(plugin, render);
  if (demo_app->parsed()) return RunDemo(plugin, demo_folder, demo_quiet);
  if (params_app->parsed()) return RunParams(plugin);
  if (about_app->parsed()) return RunAbout(plugin);
  if (pipl_app->parsed()) return RunPipl(pipl_module);
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any file is read, which holds stderr back for a while (Messages.h).
  MessageStream();
  try {
    return Main(argc, argv);
  } catch (const std::bad_alloc&) {
    PrintError("out of memory");
  } catch (const std::exception& e) {
    PrintError(e.what());
  }
  return kExitFailed;
}
