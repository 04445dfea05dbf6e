"""Checks that run inside Blender, for the real-host test."""
