"""The wheel holds pure Python and one prebuilt library: it installs into
platlib and its tag is py3-none-<platform>, the platform given with
--plat-name."""
from setuptools import Distribution, setup
from wheel.bdist_wheel import bdist_wheel


class LibraryDistribution(Distribution):
    def has_ext_modules(self) -> bool:
        return True  # the prebuilt library in taskdrop/_lib


class LibraryWheel(bdist_wheel):
    def finalize_options(self) -> None:
        super().finalize_options()
        if not self.plat_name_supplied:
            raise SystemExit("--plat-name is required: the wheel holds one platform's library")

    def get_tag(self):
        return "py3", "none", super().get_tag()[2]


setup(distclass=LibraryDistribution, cmdclass={"bdist_wheel": LibraryWheel})
