# Two entry points: `make demo` and `make test`. Both install into ./.venv.
PYTHON ?= python3
VENV := .venv
PY := $(VENV)/bin/python
CMAKE := $(VENV)/bin/cmake

.PHONY: demo test ctest pytest clean

$(PY):
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install --quiet --upgrade pip

demo: $(PY)
	$(PY) -m pip install --quiet '.[plot]'
	$(VENV)/bin/ostrel demo --plot digits.png

test: $(PY)
	$(PY) -m pip install --quiet '.[test]' cmake ninja
	$(MAKE) ctest
	$(MAKE) pytest

# The plain-C test programs, built plain, with ASan + UBSan, and with TSan.
ctest:
	@set -e; for san in none address thread; do \
	  dir=build/ctest-$$san; flag=$$san; [ $$san = none ] && flag=; \
	  $(CMAKE) -S . -B $$dir -G Ninja -DCMAKE_MAKE_PROGRAM=$(CURDIR)/$(VENV)/bin/ninja \
	    -DOSTREL_BUILD_PYTHON=OFF -DOSTREL_BUILD_TESTS=ON -DOSTREL_SANITIZE=$$flag >/dev/null; \
	  $(CMAKE) --build $$dir >/dev/null; \
	  echo "== C tests ($$san)"; \
	  $(VENV)/bin/ctest --test-dir $$dir --output-on-failure ; \
	done

pytest:
	$(PY) -m pytest

clean:
	rm -rf build $(VENV)
