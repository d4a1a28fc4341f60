package voplib;

/** The device class without GetDeviceID and CopyPasteBoard. */
public class VopBundle {}
