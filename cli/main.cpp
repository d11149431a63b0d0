// wispfield: renders images with the Wispfield effect module, driving it through our
// host exactly as the compositing host does. See `wispfield --help`.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "cli/Commands.h"
#include "cli/EffectSession.h"
#include "cli/Farm.h"
#include "cli/FullTool.h"
#include "cli/HelpFiles.h"
#include "cli/Interrupt.h"
#include "cli/Options.h"

namespace {

using namespace wispfield::cli;

#ifndef WISPFIELD_VERSION
// Used when the build defines no version of its own. Both --version and the --help-man page print
// it.
#define WISPFIELD_VERSION "unknown"
#endif

// The raw string goes into the help as it stands, line breaks and leading newline included. Its
// limits repeat numbers held elsewhere, so they have to change together: 32768 a side and 2^30
// pixels are also kMaxStreamSide and kMaxStreamPixels in Stream.h.
constexpr const char* kRenderFooter = R"(
Values outside a parameter's valid range are refused (see wispfield params). A slider
or the angle may be animated with keyframes VALUE@FRAME joined by commas, linear in
between and held outside; "Type" cannot vary in time.

In file names, #### (as many digits as hashes; a lone # is four) or %04d stands for
the frame number. Images up to 32768 pixels a side and 2^30 pixels in all. Outputs are
checked before anything is rendered, written to a hidden temporary file beside them and
renamed into place when complete (through a link, onto its target; an existing file
keeps its permissions); the input and map files are never written over. Ctrl-C,
SIGTERM and SIGHUP cancel and leave no partial output.
Exit status: 0 success, 1 failed render or file, 2 usage error; when cancelled by a
signal, the tool cleans up and ends by that signal (the shell shows 130, 143, 129).

Examples:
  wispfield render in.png -o out.png --type perpendicular --amount 30
  wispfield render in.exr -o out.exr --map field.png --property hue --map-softness 4
  wispfield render shot.####.exr -o blurred.####.exr --frames 1-48 --amount 0@1,60@48
  wispfield render in.tif -o half.tif --downsample 2 --depth 16)";

// Binds an option to a text that stays absent unless given.
CLI::Option* AddText(CLI::App* app, const std::string& names, std::optional<std::string>* target,
                     const std::string& help) {
  // The lambda copies the pointer, since it runs during parse, long after this function has
  // returned; the optional pointed to must therefore still be alive and in the same place then.
  // Only the raw text is stored here, so a bad value is not refused at this point.
  return app->add_option_function<std::string>(
      names, [target](const std::string& value) { *target = value; }, help);
}

// `farm`: the render's arguments are parsed by a second Main, with the submission or the
// job passed in, so that they are read exactly as `render` reads them.
int Main(int argc, char** argv, const FarmSubmit* farm = nullptr, const FarmJob* farm_job = nullptr) {
  // The options below bind to locals of this call by reference or pointer, so those locals must be
  // declared before parse and outlive it. Each call builds its own parser, which is why the second
  // pass for the farm starts with no values left from the first.
  CLI::App app{"Renders images with the Wispfield effect, a blur along the streaks of a vector field."};
  app.name("wispfield");
  app.set_version_flag("--version", std::string("wispfield ") + WISPFIELD_VERSION);
  // Exactly one command: none, or a second one, fails the parse, and the dispatch at the end
  // relies on that.
  app.require_subcommand(1);
  // Must be set before the add_subcommand calls: a CLI11 subcommand copies this setting from its
  // parent when it is created.
  app.fallthrough();  // --plugin may come before or after the command
  std::string plugin = DefaultPluginPath().string();
  // Kept apart from the commands' own -q flags, which write to other variables; the two are joined
  // after the parse.
  bool quiet_before = false;
  app.add_flag("-q,--quiet", quiet_before, "Quiet, for every command (as the command's own -q)");
  app.add_option("--plugin", plugin,
                 "The effect module to load (default: Wispfield.so beside the tool, else " +
                     std::string(kInstalledModuleFolder) + "/Wispfield.so from the tool's folder)")
      ->type_name("FILE");

  // ---------------------------------------------------------------- render
  RenderCommand render;
  CLI::App* render_app = app.add_subcommand("render", "Render one frame, or a sequence of frames");
  render_app->footer(kRenderFooter);
  render_app->add_option("INPUT", render.input, "Input image (name.####.exr or name.%04d.exr for a sequence)")
      ->required()
      ->type_name("FILE");
  render_app->add_option("-o,--output", render.output, "Output image; its extension picks the format")
      ->required()
      ->type_name("FILE");
  RenderArgs& args = render.args;
  AddText(render_app, "--type", &args.type, "\"Type\": " + ChoiceList(TypeChoices()));
  // One option for each slider, paired by index: entry N of kSliderOptions fills entry N of the
  // slider rows. The two must keep the same order, or one slider's text would silently land in
  // another.
  for (size_t row = 0; row < kSliderCount; ++row) {
    AddText(render_app, kSliderOptions[row].names, &args.sliders.rows[row], kSliderOptions[row].help);
  }
  render_app
      ->add_option_function<std::string>(
          "--map", [&](const std::string& value) { render.map = value; },
          "\"Vector Map\" layer: an image file (absent: none, the input's own pixels)")
      ->type_name("FILE");
  AddText(render_app, "--property", &args.property, "\"Property\": " + ChoiceList(PropertyChoices()));
  AddText(render_app, "--depth", &args.depth, "Render depth 8, 16 or 32 (default: the input file's)");
  AddText(render_app, "--downsample", &args.downsample, "Render at 1/N size: N or X,Y, from 1 to 8");
  AddText(render_app, "--pixel-aspect", &args.pixel_aspect, "Pixel aspect ratio NUM:DEN (default 1:1)");
  AddText(render_app, "--frames", &args.frames,
          "Frames to render, N, FIRST-LAST or FIRST-LASTxSTEP joined by commas: 1-10,20,30-40x2 (needed for "
          "sequences; one image is rendered at frame 0 without it)");
  AddText(render_app, "--fps", &args.fps, "Frames per second, for the host's time values (default 24)");
  AddText(render_app, "--threads", &args.threads, "Render threads (default 0: every hardware thread)");
  AddText(render_app, "--format", &args.format,
          "Output format png, tiff or exr (default: the output's extension; "
          "for -o -, the input's format)");
  AddText(render_app, "--bits", &args.bits,
          "Output bits a colour channel 8, 16 or 32 (default: the input file's)");
  AddText(render_app, "--compression", &args.compression,
          "Output compression 0-9 (PNG: 0 stored, 1-2 fast, default 2, 3-9 smaller and slower; TIFF: 0 none, "
          "else Deflate; default none)");
  render_app->add_flag("-q,--quiet", render.quiet, "No progress bar and no messages but errors");
  AddText(render_app, "--part", &render.part,
          "Only the K-th of N contiguous shares of the frames: K/N, or slurm for a Slurm array task's");
  render_app->add_flag("--skip-existing", render.skip_existing,
                       "Do not render frames whose output file exists");
  render_app->add_flag(
      "--no-clobber", render.no_clobber,
      "Refuse to replace an existing output (checked before rendering, and again as it is written)");

  // ---------------------------------------------------------------- demo
  std::string demo_folder = "wispfield-demo";
  bool demo_quiet = false;
  CLI::App* demo_app = app.add_subcommand(
      "demo", "Render the five types on built-in images; write them and a contact sheet as PNG files");
  // capture_default_str copies the variable's present value into the help, so demo_folder must
  // have its default before this line.
  demo_app->add_option("DIR", demo_folder, "Folder to write into")->capture_default_str()->type_name("DIR");
  demo_app->add_flag("-q,--quiet", demo_quiet,
                     "No progress bar and no notes; the files written are still listed");

  // ---------------------------------------------------------------- preview
  PreviewCommand preview;
  CLI::App* preview_app = app.add_subcommand(
      "preview", "Tune the effect in a browser: a local page renders every change through the module");
  preview_app->add_option("INPUT", preview.input, "Input image")->required()->type_name("FILE");
  preview_app
      ->add_option_function<std::string>(
          "--map", [&](const std::string& value) { preview.map = value; },
          "\"Vector Map\" layer: an image file")
      ->type_name("FILE");
  // The range check runs before the callback, so 0 is a usage error; a free port is had by leaving
  // the option out, which leaves preview.port untouched.
  preview_app
      ->add_option_function<int>(
          "--port", [&](int value) { preview.port = value; }, "Port on 127.0.0.1 (default: any free one)")
      ->check(CLI::Range(1, 65535));
  AddText(preview_app, "--depth", &preview.depth,
          "Render depth 8, 16 or 32 at start (default: the input file's)");
  preview_app->add_flag("--open", preview.open, "Ask the desktop to open the page");
  preview_app->add_flag("-q,--quiet", preview.quiet, "Print the page's address and nothing else but errors");
  preview_app->footer(
      "Serves one page on 127.0.0.1 until Ctrl-C; its address carries a token that every request needs.\n"
      "Save writes NAME-preview.EXT beside the input, never over a file. Exit status: 0 when stopped,\n"
      "1 for a file or the module failing at start, 2 usage error.");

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
  // The "--" ends option parsing, so what follows is gathered here word for word, dashes included.
  // For example "farm submit --parts 4 -- in.####.exr -o out.####.exr --frames 1-48" leaves five
  // strings, which render_main hands to the second parse.
  submit_app->add_option("RENDER_ARGS", submit.render_args, "The arguments of wispfield render, after --")
      ->required();
  std::string status_job;
  CLI::App* status_app = farm_app->add_subcommand(
      "status", "Frames done of frames asked, by part, of a job farm submit submitted");
  status_app->add_option("JOBID", status_job, "The job id farm submit printed")->required();

  // ---------------------------------------------------------------- the rest
  CLI::App* params_app = app.add_subcommand("params", "Show the parameters as the module registers them");
  CLI::App* about_app = app.add_subcommand("about", "Show the module's about text");
  std::string pipl_module;
  CLI::App* pipl_app = app.add_subcommand("pipl", "Show the plug-in property list of a module file");
  // This command reads the file named here and takes nothing from --plugin.
  pipl_app->add_option("MODULE", pipl_module, "Module file (.so or .aex)")->required()->type_name("FILE");
  // Every command takes -q, so that scripts may pass it alike; these print nothing but
  // what they are asked for, which they print all the same.
  bool quiet_anyway = false;
  // The three commands can share one variable because nothing reads it.
  for (CLI::App* sub : {params_app, about_app, pipl_app}) {
    sub->add_flag("-q,--quiet", quiet_anyway, "Accepted; prints the same");
  }

  // Hidden: what the build writes the manual page and the shell completions with.
  auto names = [](const std::vector<NamedChoice>& choices) {
    std::vector<std::string> names;
    for (const NamedChoice& choice : choices) names.push_back(choice.name);
    return names;
  };
  // The keys must be spelt as the options are registered above. The words come from the same
  // choice lists as the help texts, so a new type or property reaches the completions too.
  const ValueWords value_words = {{"--type", names(TypeChoices())}, {"--property", names(PropertyChoices())}};
  // Throwing Success leaves the parse from inside an option's callback, before the missing command
  // would be reported as an error. The handler below sees exit code 0 and returns it, and main
  // then flushes the text.
  auto print = [](const std::string& text) {
    std::fputs(text.c_str(), stdout);
    throw CLI::Success();
  };
  // The callback runs during parse, when every command and option has been added, so the page
  // covers the whole parser.
  app.add_flag_callback("--help-man", [&] { print(ManPage(app, WISPFIELD_VERSION)); })->group("");
  app.add_option_function<std::string>(
         "--completion",
         [&](const std::string& shell) {
           // Checked here: CLI11 leaves a hidden option's name out of its own messages.
           if (shell != "bash" && shell != "zsh")
             throw CLI::ValidationError("--completion", shell + " is not bash or zsh");
           print(shell == "bash" ? BashCompletion(app, value_words) : ZshCompletion(app, value_words));
         })
      ->group("");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Exit code 0 also stands for the Success thrown by the hidden options above, for which
    // app.exit prints nothing more.
    if (e.get_exit_code() == 0) return app.exit(e);  // --help, --version
    // Names the top-level command in the message: a missing JOBID of "farm status" is reported
    // under "farm: ". It stays empty when the parse failed before reaching a command.
    std::string where;
    for (CLI::App* sub : app.get_subcommands()) where = sub->get_name() + ": ";
    PrintError(where + e.what() + " (see --help)");
    // CLI11's own non-zero codes are replaced, so that every usage error ends with the one status
    // the help promises.
    return kExitUsage;
  }

  // -q before the command counts as after it.
  render.quiet = render.quiet || quiet_before;
  demo_quiet = demo_quiet || quiet_before;
  preview.quiet = preview.quiet || quiet_before;
  // True only in the second pass, started by render_main. Both ways out of this block return, so
  // that pass never reaches the dispatch below and cannot render by itself or start a third.
  if (farm || farm_job) {
    if (render_app->parsed()) {
      return farm ? RunFarmSubmit(plugin, render, *farm) : RunFarmStatus(plugin, render, *farm_job);
    }
    PrintError("farm submit: the arguments after -- are a render's: INPUT -o OUTPUT --frames FIRST-LAST ...");
    return kExitUsage;
  }
  // Runs Main again on a command line built from stored arguments. Callers pass one of the two
  // pointers and null for the other; the pointer given selects submit or status in the block
  // above.
  auto render_main = [&](const std::string& module, const std::vector<std::string>& render_args,
                         const FarmSubmit* with_submit, const FarmJob* with_job) {
    // Naming the module explicitly keeps the second parse from falling back to the default path.
    // Five render arguments make nine entries here: the program name, --plugin, the module,
    // "render" and the five.
    std::vector<std::string> args = {argv[0], "--plugin", module, "render"};
    args.insert(args.end(), render_args.begin(), render_args.end());
    std::vector<char*> pointers;
    // The pointers lead into the strings of args, so args must not grow or change from here until
    // Main returns.
    for (std::string& arg : args) pointers.push_back(arg.data());
    // Ends the array as a real argv does; the count passed below leaves it out.
    pointers.push_back(nullptr);
    return Main(static_cast<int>(args.size()), pointers.data(), with_submit, with_job);
  };
  if (submit_app->parsed()) return render_main(plugin, submit.render_args, &submit, nullptr);
  if (status_app->parsed()) {
    // The empty text needs its own test, because find_first_not_of finds nothing wrong in it.
    // "1234" passes; "1234_5" and "-1" are usage errors, caught before any job is looked up.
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
    // The folder change comes first because the second parse and the status run may meet relative
    // names. If the folder is gone, current_path throws and main reports it with exit status 1.
    // The job is only lent, and outlives the call.
    return render_main(job->script.plugin.string(), job->script.render_args, nullptr, &*job);
  }
  if (render_app->parsed()) return RunRender(plugin, render);
  if (preview_app->parsed()) return RunPreviewCommand(plugin, preview, argv);
  if (demo_app->parsed()) return RunDemoCommand(plugin, demo_folder, demo_quiet, argv);
  if (params_app->parsed()) return RunParams(plugin);
  if (about_app->parsed()) return RunAbout(plugin);
  if (pipl_app->parsed()) return RunPipl(pipl_module);
  // The parser has already insisted on one command, so this only gives the function a return on
  // every path.
  return kExitUsage;
}

// What a command printed is part of its result: a listing lost to a full disk or a
// closed descriptor fails the command rather than leave a cut one behind exit 0. The
// commands leave the last of their output to this flush, so that its reason can be
// named; a write that failed earlier is reported without one.
int CheckStandardOutput(int status) {
  // The flush must come before ferror is asked, since buffered output may fail only now.
  const bool flushed = std::fflush(stdout) == 0;
  // Copied at once, before a later library call can change errno.
  const int err = errno;
  // A command that already failed keeps its own status, so a usage error stays 2. The ferror test
  // catches an earlier failed write, after which the flush itself may succeed with nothing left to
  // send.
  if (status != kExitOk || (flushed && !std::ferror(stdout))) return status;
  PrintError(flushed ? std::string("cannot write standard output")
                     : "cannot write standard output: " + std::string(std::strerror(err)));
  return kExitFailed;
}

}  // namespace

// The calls nest in order: the command, then the check of its output, then the signal ending. An
// exception skips the last two. bad_alloc is caught first because it is itself a std::exception
// and would otherwise print the library's own wording.
int main(int argc, char** argv) {
  try {
    // A render cancelled by a signal ends by that signal, once it has cleaned up.
    return EndAsSignalled(CheckStandardOutput(Main(argc, argv)));
  } catch (const std::bad_alloc&) {
    PrintError("out of memory");
  } catch (const std::exception& e) {
    PrintError(e.what());
  }
  // Reached only after one of the handlers above, so an exception ends as a failure and not as a
  // usage error.
  return kExitFailed;
}
