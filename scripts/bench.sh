#!/usr/bin/env bash
# Runs the compose benchmark (bench/run.sh).
exec bash "$(dirname "$0")/../bench/run.sh" "$@"
