#!/usr/bin/env bash
# The package noisediff installed into a virtual environment (with --system-site-packages, for
# the system's NumPy), the two ways that the README gives:
#   pip: `pip install --no-build-isolation --no-index` of a copy of the source, offline, with the
#        system's setuptools and pybind11. The release of its metadata is project()'s, its core
#        gives the build's core's bits and the tool's numbers, each command whose module exists
#        runs (its usage, its release where it takes --version), and the copy of the source is
#        left as it was (no build/, no egg-info).
#   cmake: a build configured in the active environment installs with cmake --install --prefix
#        into that environment's own path, where its python3 imports it.
# Usage: pip_test.sh pip|cmake BUILD SOURCE VERSION PYTHON TOOL
set -euo pipefail
way=$1 build=$2 src=$3 version=$4 python=$5 tool=$6
source "$(dirname "$0")/package_support.sh"

# want_modules MODULE=PACKAGE...: skipped, as need.sh's want does, where PYTHON lacks a module.
want_modules() {
    local item modules=() packages=()
    for item; do
        "$python" -c "import ${item%%=*}" 2>/dev/null && continue
        modules+=("${item%%=*}")
        packages+=("${item#*=}")
    done
    ((${#modules[@]} > 0)) || return 0
    echo "SKIPPED: the Python modules ${modules[*]} are not installed (apt-get install ${packages[*]})"
    exit 77
}

# The files that git tracks, as they are in the work tree; all but the build folders elsewhere.
copy_source() {
    mkdir "$1"
    if [[ -e "$src/.git" ]] && command -v git >/dev/null; then
        (cd "$src" && git ls-files -z | while IFS= read -r -d '' f; do
            [[ -e "$f" || -L "$f" ]] && printf '%s\0' "$f"
        done | tar --null -T - -cf -) | tar -xf - -C "$1"
    else
        (cd "$src" && tar --exclude='./build*' --exclude=./.git -cf - .) | tar -xf - -C "$1"
    fi
}

make_venv() {
    "$python" -m venv --system-site-packages "$@" >"$tmp/venv.log" 2>&1 ||
        { cat "$tmp/venv.log"; fail "$python -m venv --system-site-packages"; }
}

# The Python files of the package (not its tests) and its core, as installed under FOLDER.
expect_package() {
    local folder=$1 expected files
    expected=$(cd "$src/python" && find noisediff -path noisediff/tests -prune -o -type f \
                   \( -name '*.py' -o -name '*.pyi' -o -name '*.css' -o -name py.typed \) -print | sort)
    files=$(cd "$folder" && find noisediff -name __pycache__ -prune -o -type f -print |
                grep -v '^noisediff/_core\..*\.so$' | sort)
    [[ "$files" == "$expected" ]] || fail "$way installed in $folder:"$'\n'"$files"
    compgen -G "$folder/noisediff/_core.*.so" >/dev/null || fail "$way installed no compiled core in $folder"
}

case $way in
pip)
    want_modules venv=python3-venv ensurepip=python3-venv pip=python3-pip setuptools=python3-setuptools \
                 wheel=python3-wheel pybind11=python3-pybind11
    copy_source "$tmp/src"
    before=$(cd "$tmp/src" && find . | sort)
    make_venv "$tmp/venv"
    venv=$tmp/venv/bin/python3
    # Offline and on its own: no index, no links or cache of this machine's pip.
    (cd "$tmp" && env -u PIP_FIND_LINKS -u PIP_INDEX_URL -u PIP_EXTRA_INDEX_URL PIP_CONFIG_FILE=/dev/null \
        "$venv" -m pip install --no-build-isolation --no-index --no-cache-dir "$tmp/src" >"$tmp/pip.log" 2>&1) ||
        { cat "$tmp/pip.log"; fail "pip install --no-build-isolation --no-index"; }
    after=$(cd "$tmp/src" && find . | sort)
    [[ "$after" == "$before" ]] || fail "pip wrote into the source:"$'\n'"$(diff <(echo "$before") <(echo "$after"))"

    folder=$("$venv" -c 'import sysconfig; print(sysconfig.get_path("platlib"))')
    expect_package "$folder"
    found=$(cd "$tmp" && "$venv" -c 'import noisediff; print(noisediff.__file__)')
    [[ "$found" == "$folder/noisediff/__init__.py" ]] || fail "the environment imports noisediff from $found"
    release=$(cd "$tmp" && "$venv" -c 'import importlib.metadata, noisediff
print(importlib.metadata.version("noisediff"), noisediff.__version__)')
    [[ "$release" == "$version $version" ]] || fail "the installed release (metadata, module): $release, not $version"

    # The tool's two numbers on the example pair.
    out=$(cd "$src/examples" && "$tool" bias_1.pgm bias_2.pgm)
    numbers=$(cd "$src/examples" && "$venv" -c 'import noisediff
a, _ = noisediff.read_pgm("bias_1.pgm"); b, _ = noisediff.read_pgm("bias_2.pgm")
print("Mean = %f\nStandard deviation = %f" % noisediff.difference_stats(a, b))')
    [[ "$out" == *$'\n'"$numbers" ]] || fail "the pip-built core: $numbers; the tool: $out"
    # The core as pip builds it (the interpreter's flags, setuptools' order of the options)
    # gives the bits of the build's core on frames of every size the statistics split.
    bits='import sys, numpy as np, noisediff
assert noisediff.__file__.startswith(sys.argv[1]), noisediff.__file__
for seed, shape in enumerate([(1, 1), (3, 5), (48, 64), (257, 131), (1024, 517)]):
    rng = np.random.default_rng(seed)
    a = rng.integers(0, 65536, size=shape, dtype=np.uint16)
    b = rng.integers(0, 65536, size=shape, dtype=np.uint16)
    print(" ".join(float(x).hex() for x in noisediff.difference_stats(a, b)))'
    ours=$(cd "$tmp" && "$venv" -c "$bits" "$folder")
    built=$(cd "$tmp" && PYTHONPATH="$build/python" "$python" -c "$bits" "$build/python")
    [[ -n "$ours" && "$ours" == "$built" ]] || fail "the pip-built core's bits:"$'\n'"$ours"$'\n'"the build's:"$'\n'"$built"

    # The commands, from the metadata's entry points to their modules' main.
    for command in gain ptc emva capture; do
        point=$("$venv" -c 'import importlib.metadata, sys
print(" ".join(e.value for e in importlib.metadata.entry_points(group="console_scripts", name=sys.argv[1])))' \
            "noisediff-$command")
        [[ "$point" == "noisediff.cli.$command:main" ]] || fail "noisediff-$command's entry point: $point"
        [[ -x "$tmp/venv/bin/noisediff-$command" ]] || fail "pip installed no noisediff-$command"
        if [[ -f "$src/python/noisediff/cli/$command.py" ]]; then
            # The installed script runs its module's main: its usage, and its release where it
            # takes --version.
            out=$(cd "$tmp" && "$tmp/venv/bin/noisediff-$command" --help 2>&1) ||
                fail "noisediff-$command --help: $out"
            [[ "$out" == "usage: noisediff-$command "* ]] || fail "noisediff-$command --help printed: $out"
            if [[ "$out" == *--version* ]]; then
                out=$(cd "$tmp" && "$tmp/venv/bin/noisediff-$command" --version 2>&1) ||
                    fail "noisediff-$command --version: $out"
                [[ "$out" == *"$version"* ]] || fail "noisediff-$command --version printed: $out"
            fi
        fi
    done
    if [[ -f "$src/python/noisediff/cli/gain.py" ]]; then
        # A measurement through the installed command: a bias pair given as flats is refused.
        out=$(cd "$src/examples" && "$tmp/venv/bin/noisediff-gain" bias_1.pgm bias_2.pgm bias_1.pgm bias_2.pgm 2>&1) &&
            status=0 || status=$?
        [[ "$status" == 1 && "$out" == *"carry no light above the bias frames"* ]] ||
            fail "the environment's noisediff-gain (status $status): $out"
    fi
    echo "pip: ok"
    ;;
cmake)
    want_modules venv=python3-venv
    generator=()
    command -v ninja >/dev/null && generator=(-G Ninja)
    make_venv --without-pip "$tmp/venv"
    venv=$tmp/venv/bin/python3
    # The environment active, as a user has it after its bin/activate: CMake takes its python3.
    in_venv() { env VIRTUAL_ENV="$tmp/venv" PATH="$tmp/venv/bin:$PATH" "$@"; }
    in_venv cmake -S "$src" -B "$tmp/build" "${generator[@]}" -DNOISEDIFF_TESTS=OFF >"$tmp/configure.log" 2>&1 ||
        { cat "$tmp/configure.log"; fail "configuring in the environment"; }
    configured=$(sed -n 's/^_\{0,1\}Python_EXECUTABLE:[A-Z]*=//p' "$tmp/build/CMakeCache.txt")
    [[ "$configured" == "$tmp/venv/bin/"* ]] || fail "configured in the environment with $configured, not its python3"
    in_venv cmake --build "$tmp/build" --target noisediff_python >"$tmp/build.log" 2>&1 ||
        { tail -n 50 "$tmp/build.log"; fail "building the module in the environment"; }
    in_venv cmake --install "$tmp/build" --component python --prefix "$tmp/venv" >"$tmp/install.log" 2>&1 ||
        { cat "$tmp/install.log"; fail "cmake --install --prefix the environment"; }
    folder=$("$venv" -c 'import sysconfig; print(sysconfig.get_path("platlib"))')
    expect_package "$folder"
    shape=$(cd "$src/examples" && "$venv" -c 'import noisediff
assert noisediff.__file__.startswith("'"$folder"'/"), noisediff.__file__
print(noisediff.read_pgm("bias_1.pgm")[0].shape)')
    [[ "$shape" == "(48, 64)" ]] || fail "the environment's python3 read: $shape"
    echo "cmake: ok"
    ;;
*)
    fail "usage: pip_test.sh pip|cmake BUILD SOURCE VERSION PYTHON TOOL"
    ;;
esac
