"""Builds kiv's compiled module with CMake (KIV_BUILD_PYTHON) for setuptools.

The CMake project is the repository around this folder; it builds the library
statically and places the module where setuptools packs it.
"""
import os
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        target_dir = os.path.dirname(os.path.abspath(self.get_ext_fullpath(ext.name)))
        build_dir = os.path.join(os.path.abspath(self.build_temp), "cmake")
        os.makedirs(build_dir, exist_ok=True)
        args = [
            "-DCMAKE_BUILD_TYPE=Release",
            "-DKIV_BUILD_PYTHON=ON",
            "-DKIV_BUILD_TESTS=OFF",
            "-DKIV_BUILD_TOOLS=OFF",
            "-DKIV_BUILD_EXAMPLES=OFF",
            "-DKIV_INSTALL=OFF",
            f"-DPython_EXECUTABLE={sys.executable}",
            f"-DKIV_PYTHON_PACKAGE_DIR={target_dir}",
        ]
        try:  # the pybind11 Python package, when installed, brings its CMake files
            import pybind11

            args.append(f"-Dpybind11_DIR={pybind11.get_cmake_dir()}")
        except ImportError:
            pass
        subprocess.check_call(["cmake", "-S", ROOT, "-B", build_dir, *args])
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(min(4, os.cpu_count() or 1)))
        subprocess.check_call(["cmake", "--build", build_dir, "--target", "kiv_python", "-j", jobs])


setup(ext_modules=[CMakeExtension("kiv._kiv")], cmdclass={"build_ext": CMakeBuild})
