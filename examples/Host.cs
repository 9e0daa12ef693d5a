// A host in C#: hands over one task through the Taskdrop package's wrapper
// (Taskdrop.dll, from the NuGet package Taskdrop).
//
//   mcs -r:Taskdrop.dll Host.cs && mono Host.exe FOLDER
//
// The wrapper finds the library itself (see packages/nuget/Taskdrop.cs).
// The folder must exist.
using System;
using Taskdrop;

static class Host
{
    static int Main(string[] args)
    {
        if (args.Length != 1)
        {
            Console.Error.WriteLine("usage: Host.exe FOLDER");
            return 2;
        }
        SaveResult result = TaskDrop.SaveFile(42, "alpha", "beta", 1.5, -0.000001, 1.015625,
                                              0.0625, int.MinValue, args[0], "note");
        Console.WriteLine("SaveFile returned " + result);
        return result == SaveResult.Written ? 0 : 1;
    }
}
