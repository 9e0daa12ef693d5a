// A host in C#: binds SaveFile with DllImport and hands over one task.
//
//   mcs Host.cs && mono Host.exe FOLDER
//
// The library is found by name: taskdrop.dll beside the program on Windows
// (the DLL of the process's architecture: x86 for 32-bit, x64 for 64-bit),
// libtaskdrop.so on the library search path elsewhere (LD_LIBRARY_PATH or
// the installed package). The folder must exist.
using System;
using System.Runtime.InteropServices;

static class TaskDrop
{
    public const int Written = 0, NameTaken = 1, Failed = 2;

    // StdCall is 32-bit Windows' convention; other platforms have one
    // convention and ignore it. Ansi: the process's ANSI code page on
    // Windows, UTF-8 elsewhere.
    [DllImport("taskdrop", EntryPoint = "SaveFile", ExactSpelling = true,
               CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi)]
    public static extern int SaveFile(int Field1, string Field2, string Field3,
                                      double Field4, double Field5, double Field6,
                                      double Field7, int Field8, string Folder,
                                      string Field9);
}

static class Host
{
    static int Main(string[] args)
    {
        if (args.Length != 1)
        {
            Console.Error.WriteLine("usage: Host.exe FOLDER");
            return 2;
        }
        int result = TaskDrop.SaveFile(42, "alpha", "beta", 1.5, -0.000001, 1.015625,
                                       0.0625, int.MinValue, args[0], "note");
        Console.WriteLine("SaveFile returned " + result);
        return result == TaskDrop.Written ? 0 : 1;
    }
}
